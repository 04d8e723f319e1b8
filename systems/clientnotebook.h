#pragma once
// The system notebook without its window: what each control shows for one or several
// systems, which edits have been made, the checks of OK, how the edits are written into the
// current record, and how that record is stored over the selected systems. The form
// (kesclient.h) keeps its controls in step with ClientView and calls the operations below;
// tests drive the same operations without a window.

#include "console/context.h"
#include "console/schedulerules.h"

#include <QString>
#include <QStringList>

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

namespace kes {

// Location codes of the notebook's engine failures.
namespace Location {
inline constexpr int NotebookRead = 10100;
inline constexpr int NotebookProfile = 10101;
inline constexpr int NotebookStoreRead = 10102;
inline constexpr int NotebookStore = 10103;
inline constexpr int NotebookMove = 10104;
} // namespace Location

// Which tree holds the systems the notebook works on.
namespace SelectionSource {
inline constexpr int Systems = 0;
inline constexpr int Profiles = 1;
inline constexpr int Search = 2;
} // namespace SelectionSource

// Texts the notebook shows in its fields and lists.
namespace NotebookText {
inline const QString Mixed = QStringLiteral("[**]");
inline const QString MultipleCards = QStringLiteral("[Multiple Cards Selected]");
inline const QString MultipleVideo = QStringLiteral("[Multiple Video Selected]");
inline const QString MultipleProfiles = QStringLiteral("[Multiple Profiles Selected]");
inline const QString OtherAdapter = QStringLiteral("[Other Adapter]");
inline const QString VideoUnknown = QStringLiteral("[Video Unknown]");
inline const QString Unassigned = QStringLiteral("[Unassigned]");
inline const QString NoImage = QStringLiteral("(NONE)");
inline const QString UnconfiguredRaid = QStringLiteral("Unconfigured RAID");
inline const QString FirmwareNotReported = QStringLiteral("Not reported");
inline const QString OneTitle = QStringLiteral("Kestrane - Individual System Details");
inline const QString Title = QStringLiteral("Kestrane - System Details");
} // namespace NotebookText

// A check box: unticked, ticked, or greyed (the value differs among the selected systems and
// is left to each of them).
enum class Tick : std::uint8_t { Off = 0, On = 1, Mixed = 2 };

// The changed flags: one per field or group. A field is written into the record only when its
// flag is set.
enum class Field : int {
    Address,
    Name,
    Disabled,
    NotControlled,
    Serial,
    Model,
    Location,
    Contact,
    Comment,
    Card,
    Video,
    Ram,
    Hdd,
    Raid,
    Subnet,
    ServProc,
    ServProcType,
    ServProcFile,
    Protocol,
    Profile,
    Personality,
    Mark,
    BiosPassword,
    BiosPasswordUpdate,
    BiosUpdate,
    BiosImage,
    BiosLanguage,
    EcUpdate,
    EcImage,
    CmosUpdate,
    CmosFile,
    MaintUpdate,
    MaintFile,
    PowerRestore,
    Diagnostics,
    DiagnosticsFile,
    PowerOnPassword,
    PowerOnPasswordUpdate,
    ScheduleUse,
    ScheduleForced,
    ScheduleWhen,
    ScheduleDay,
    ScheduleClock,
    ScheduleDayOfWeek,
    ScheduleTime,
    ScheduleReplace, // the schedule shown is to be stored for every selected system
    Parameter0, // Parameter0 + i for parameter i (0 to 23)
    Count = Parameter0 + 24
};
inline Field parameterField(int index) {
    return Field(int(Field::Parameter0) + index);
}

// A list of items, each kept with a code (a text) or a number.
struct ChoiceList {
    QStringList items;
    QStringList codes;
    std::vector<std::int32_t> numbers;
    int current = -1;
    QString currentText() const {
        return current >= 0 && current < items.size() ? items.at(current) : QString();
    }
};

// What every control of the notebook shows. Texts are as shown ("[**]" included).
struct ClientView {
    // Tab 0.
    QString name, address, serial, model, location, contact, comment;
    bool identityEnabled = true; // name, address and serial: off over several systems
    Tick disabled = Tick::Off, notControlled = Tick::Off;
    QString contactCaption = QStringLiteral("&Contact:");
    QString locationCaption = QStringLiteral("&Location:");
    QString commentCaption = QStringLiteral("Commen&ts");
    // Tab 1.
    ChoiceList card, video;
    QString ram, hdd;
    Tick raid = Tick::Off;
    std::array<QString, 4> octets;
    Tick servProc = Tick::Off;
    ChoiceList servProcType;
    QString servProcFile;
    // How the PC started, in the engine's words or "Not reported"; shown for one stored
    // system only (not several, not a new system or a copy).
    QString firmware;
    bool firmwareShown = false;
    // Tab 2.
    bool protocolOffered = false;
    ChoiceList protocol;
    ChoiceList profile;
    QString requestedName, requestedDate, personality;
    QString status, lastUpdate;
    bool statusEnabled = true, lastUpdateEnabled = true;
    Tick mark = Tick::Off;
    // Tab 3.
    QString biosLevel, ecLevel;
    Tick biosUpdate = Tick::Off, ecUpdate = Tick::Off, cmosUpdate = Tick::Off;
    bool biosUpdateEnabled = false, ecUpdateEnabled = false, cmosEnabled = false;
    ChoiceList biosImage, ecImage, biosLanguage;
    QString cmosFile;
    Tick biosPasswordUpdate = Tick::Off, powerOnPasswordUpdate = Tick::Off;
    QString biosPassword, powerOnPassword;
    bool maintenanceEnabled = true; // off for a secure data disposal profile
    Tick maintUpdate = Tick::Off;
    QString maintFile;
    Tick powerRestore = Tick::Off;
    int powerRestoreOption = 0; // 0 none, 1 backup, 2 restore
    int powerRestoreEntry = 0;  // 0 "A image" .. 3 "Newer image"
    Tick diagnostics = Tick::Off;
    QString diagnosticsFile;
    // Tab 4.
    std::array<QString, 24> parameterNames;
    std::array<QString, 24> parameters;
    int parameterPage = 0;
    // Tab 5: the schedule fields live in the record; these say how the tab is shown.
    bool overwriteAllEnabled = false;
    bool overwriteAll = false;
};

// Captions and scripts of the fixed lists.
QStringList protocolItems();         // "DHCP/PXE", "DHCP/PXE - LSA1" (numbers 1, 2)
QStringList biosLanguageItems();     // "BE" .. "WW" (numbers 0 .. 20)
QStringList serviceProcessorItems(); // "[NONE]" .. "Remote Management Adapter" (0 .. 4)
QStringList powerRestoreItems();     // "A image" .. "Newer image"
// The maintenance script of a power-restore action (option 1 backup, 2 restore; entry 0..3),
// in lower case; empty for no option.
QString powerRestoreScript(int option, int entry);
// The caption of the describe button of a parameter (0 to 23): "Describe &1 ..." with the
// "&" before the last digit of the number.
QString describeCaption(int parameter);
// The video item of a code not in the list: "PCI Code = " (8 characters) or "PnP Code = ",
// the code and two spaces.
QString unlistedVideoItem(const QString& code);
// The status text of tab 2.
QString lastUpdateText(const QDateTime& when, bool clock24Hour);

// One failed check of OK: the tab to show and the control to focus.
struct CheckFailure {
    int tab = 0;
    QString control;
};

// How a save ended.
enum class SaveEnd {
    Saved,    // every system stored; the notebook closes
    Stopped,  // a check failed or a question was refused: nothing stored, the notebook stays
    Rejected, // the engine refused a name or address (17, 18): the notebook stays
    Partly,   // some systems were being processed and kept their values; the notebook stays
              // open over those systems only
    Ended,    // the program is ending
};

struct SaveResult {
    SaveEnd end = SaveEnd::Saved;
    CheckFailure focus;    // for Stopped and Rejected
    QStringList notStored; // for Partly: the names of the systems not stored
};

class ClientNotebook {
public:
    explicit ClientNotebook(ConsoleContext& context);

    // Reads one system (mode 2) and fills the view. False when it could not be read (the
    // program is then ending).
    bool fillOne(std::int32_t key, int selectionSource);
    // A new system: the engine's record with the site defaults and the next free name (key 0,
    // mode 0). It counts as edited, so that Cancel asks before dropping it. False when no
    // name was free (the error handler has said so) or it could not be read.
    bool fillNew();
    // A copy of one system under the next free name (mode 3), to be stored as a new system.
    // False as for fillNew.
    bool fillCopy(std::int32_t key, int selectionSource);
    // Reads the systems in order, the first in mode 2, the rest in mode 1, and fills the view
    // with their common values. False when one could not be read or is being processed.
    bool fillSeveral(const std::vector<std::int32_t>& keys, int selectionSource);

    bool several() const { return m_several; }
    bool newSystem() const { return m_newSystem; }
    const std::vector<std::int32_t>& keys() const { return m_keys; }
    int selectionSource() const { return m_source; }
    QString title() const;

    ClientView& view() { return m_view; }
    const ClientView& view() const { return m_view; }
    SystemRecord& record() { return m_record; }
    const SystemRecord& record() const { return m_record; }
    SystemDiffRecord& diff() { return m_diff; }
    const SystemDiffRecord& diff() const { return m_diff; }

    // Edit tracking.
    void markChanged(Field field);
    bool changed(Field field) const { return m_changed.test(std::size_t(field)); }
    bool changedAny() const { return m_changedAny; }
    void clearChanged();
    bool adapterChangeConfirmed() const { return m_adapterConfirmed; }

    // Handlers whose effect reaches beyond their own field. Each updates the view.
    void chooseBiosImage(int index);
    void chooseEcImage(int index);
    void chooseProfile(int index);
    void setPowerRestore(Tick tick);
    void choosePowerRestoreOption(int option); // 1 backup, 2 restore
    void choosePowerRestoreEntry(int entry);
    void setRaid(Tick tick);
    // The disk text as it is to be shown after typing (limits and "Unconfigured RAID").
    QString diskShown(const QString& typed) const;
    static QString ramShown(const QString& typed);
    // Pages the parameters (the shown values are kept as they are in the view).
    void pageParameters(int page);
    // The description of a parameter from the profile shown (empty without one).
    QString parameterDescription(int parameter) const;
    // Ticking counts as an edit: the schedule shown is then stored for every selected system.
    void setOverwriteAll(bool on);

    // The schedule of the current record, and an edit of it: the fields are written into the
    // record at once and the group's changed flag set.
    ScheduleState schedule() const;
    void setSchedule(const ScheduleState& state, Field group);
    // What the scheduler tab enables and shows.
    ScheduleView scheduleView() const;

    // A click on a check box of the several-systems notebook: ticked goes to greyed, greyed to
    // unticked, unticked to ticked.
    Tick clickedTick(Tick shown) const;

    // The path of a file of the system base folder ("DEFAULTS", "savea.mns" ...) as a record
    // holds it, and its native form.
    QString baseText(const QStringList& parts) const;
    QString nativePath(const QString& text) const { return m_context.paths.nativePath(text); }

    // OK: the checks, the write into the record, the store and the profile change.
    SaveResult save();
    // The checks alone (messages and questions included); nullopt when all passed.
    std::optional<CheckFailure> check();
    // Writes the changed fields of the view into the current record and difference record.
    void writeRecord();

    // Whether the file of a path text exists under that name (case ignored).
    bool fileFound(const QString& text) const;
    QString diagnosticsPath(const QString& text) const;

private:
    bool fillSingle(std::int32_t key, int selectionSource, std::uint8_t mode);
    bool readProfiles();
    void fillView();
    void fillCodes(ChoiceList& list, const QString& category, const QString& code,
                   const QString& other, bool video);
    void fillImages(ChoiceList& list, const QString& folder, const QString& level,
                    const QString& stored);
    QString imageFolder(const QString& folder, const QString& entry) const;
    void applyImageRules();
    void fillParameters(std::int32_t profileKey);
    void applyMaintenanceRule();
    void refreshPowerRestorePath();
    std::optional<ProfileRecord> readProfile(std::int32_t key, int code);
    bool isDisposal(std::int32_t profileKey);
    Tick tickOf(std::uint8_t value, int diffIndex) const;
    QString textOf(const QString& value, int diffIndex) const;
    std::int32_t chosenProfile() const;

    ConsoleContext& m_context;
    SystemRecord m_record;
    SystemDiffRecord m_diff;
    ClientView m_view;
    std::vector<std::int32_t> m_keys;
    bool m_several = false;
    int m_source = SelectionSource::Systems;
    bool m_newSystem = false;
    std::bitset<std::size_t(Field::Count)> m_changed;
    bool m_changedAny = false;
    bool m_adapterConfirmed = false;
    std::int32_t m_filledProfile = -1;
    ClientView m_filled; // the view as filled: what a greyed check box gives back
    std::optional<ProfileRecord> m_profile; // the profile shown on the parameters tab
};

} // namespace kes
