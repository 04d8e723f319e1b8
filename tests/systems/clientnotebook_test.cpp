// The system notebook's view without a window (checks, record writing, passwords, several
// systems with one being processed) and its form driven with key presses and clicks.
#include "console/assignwizard.h"
#include "console/kessite.h"
#include "engine/tables.h"
#include "platform/oem.h"
#include "platform/password.h"
#include "platform/scancodes.h"
#include "support/gui/consolefixture.h"
#include "support/gui/modalhandler.h"
#include "support/gui/scriptedsite.h"
#include "systems/clientnotebook.h"
#include "systems/kesclient.h"

#include "support/gui/treerows.h"
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

namespace kes {
namespace {

using I32 = std::int32_t;
using U8 = std::uint8_t;

// Title expected on each check message and on the notebook's own prompts, such as the editor
// failure. Tests compare it with the title of the last prompt shown.
const QString kTitle = QStringLiteral("Kestrane - System Details");

// A scripted engine holding systems in memory: reads copy them out (mode 1 marks the fields
// that differ from the record given, by comparing a few of them), stores merge as the engine
// does for the fields the tests use, and a system may be made busy.
class NotebookFixture : public test::ConsoleFixture {
public:
    // These handlers take over the reads, stores and moves of the scripted engine for every test
    // built on this fixture. Derived fixtures wrap them when they need more.
    NotebookFixture() {
        // The notebook builds its file paths on this base, so the DEFAULTS and BIOS folders the
        // tests make under systemBaseFolder() are the ones it looks in.
        context->systemBase = systemBaseFolder() + u'/';
        engine.on.GetFullClientDetails = [this](I32& key, SystemRecord& r, U8& mode,
                                                SystemDiffRecord& d) -> I32 {
            // An unknown key answers 2 whatever the mode.
            const auto it = systems.find(key);
            if (it == systems.end()) return 2;
            // Read copies the stored record out and clears every difference flag, so a single
            // system shows no mixed field.
            if (mode == ClientMode::Read) {
                r = it->second;
                d.clearFlags();
                return 0;
            }
            // Any other mode compares. Flags are only ever set here, never cleared, so comparing
            // each further system against the same record builds up the union. Example: system 1
            // with Mark 1 and system 2 with Mark 0 leave the Mark flag set, which is how two
            // systems come to show Tick::Mixed.
            const SystemRecord& s = it->second;
            if (s.Location() != r.Location()) d.setFlag(DiffIndex::Location, true);
            if (s.Contact() != r.Contact()) d.setFlag(DiffIndex::Contact, true);
            if (s.Address() != r.Address()) d.setFlag(DiffIndex::Address, true);
            // One password difference sets both password flags together.
            if (s.PowerOnPassword() != r.PowerOnPassword()) {
                d.setFlag(DiffIndex::PowerOnPassword, true);
                d.setFlag(DiffIndex::PowerOnPassword2, true);
            }
            if (s.Mark() != r.Mark()) d.setFlag(DiffIndex::Mark, true);
            // Bits that differ between the stored and the given change flags are added to the
            // difference word. Example: stored 0x0001, given 0x0003 and an earlier word of 0x0000
            // give 0x0002.
            d.setChangeFlagsDiff(d.changeFlagsDiff() | (s.ChangeFlags() ^ r.ChangeFlags()));
            return 0;
        };
        // Refusals are checked in the order busy, forced status, unknown key. A busy system is
        // refused even while putStatus is set, and nothing is merged on any refusal.
        engine.on.PutFullClientDetails = [this](I32& key, SystemRecord& r,
                                                SystemDiffRecord& d) -> I32 {
            if (busy.count(key)) return EngineCode::SystemsBusy;
            // putStatus lets a test make every store fail with one engine status, as the duplicate
            // name test does.
            if (putStatus) return putStatus;
            const auto it = systems.find(key);
            if (it == systems.end()) return 2;
            // A set difference flag means the field was left mixed, so the stored value wins over
            // the one sent.
            SystemRecord merged = r;
            const SystemRecord& s = it->second;
            // The fields these tests look at keep the stored value where flagged.
            if (d.flag(DiffIndex::Location)) merged.setLocation(s.Location());
            if (d.flag(DiffIndex::Contact)) merged.setContact(s.Contact());
            if (d.flag(DiffIndex::Mark)) merged.setMark(s.Mark());
            if (d.flag(DiffIndex::ProfileIndex)) merged.setProfileIndex(s.ProfileIndex());
            // Example: with two stored systems and the Address flag set, each system keeps its own
            // name. With one stored system, or with the Address flag clear, the name sent is
            // stored.
            merged.setName(s.Name()); // each keeps its own name unless it is the one system
            if (systems.size() == 1 || !d.flag(DiffIndex::Address)) merged.setName(r.Name());
            // Bits set in the difference word take the stored change flag, and the rest take the
            // one sent. Example: keep 0x0004, stored 0x0004 and sent 0x0001 give 0x0005.
            const std::uint16_t keep = d.changeFlagsDiff();
            merged.setChangeFlags(
                std::int16_t((s.ChangeFlags() & keep) | (r.ChangeFlags() & ~keep)));
            it->second = merged;
            return 0;
        };
        // A busy system refuses the move. Otherwise operator[] sets the profile index, adding a
        // default record if the key is not stored.
        engine.on.MoveClient = [this](I32& key, I32& profile) -> I32 {
            if (busy.count(key)) return EngineCode::SystemsBusy;
            systems[key].setProfileIndex(profile);
            return 0;
        };
    }

    // Every system starts with the same location, no profile, sizes and adapter, so a test changes
    // only what it checks. The returned reference points into std::map, whose elements do not move
    // when later keys are added, so it stays usable across further add calls.
    SystemRecord& add(I32 key, const QString& name, const QString& address) {
        SystemRecord r;
        r.setName(name);
        r.setAddress(address);
        r.setLocation(QStringLiteral("Lab"));
        r.setProfileIndex(NoProfile);
        r.setRamSize(256);
        r.setDiskSize(20000);
        r.setNetworkCard(QStringLiteral("NIC1"));
        systems[key] = r;
        return systems[key];
    }

    // Stored records by key; the handlers above read and change them.
    std::map<I32, SystemRecord> systems;
    // Keys whose stores and moves answer SystemsBusy.
    std::set<I32> busy;
    // When non-zero, every store of a known, non-busy key answers this status.
    I32 putStatus = 0;
};

// ---- Checks -----------------------------------------------------------------------------

struct CheckCase {
    // Used as the test name and by PrintTo.
    const char* name;
    // Applies the edit to a filled notebook. The second argument is the system base folder, so a
    // case can name files beneath it.
    std::function<void(ClientNotebook&, const QString& base)> edit;
    // Queued on the prompter before save(), in the order the questions come.
    std::vector<Prompter::Button> answers;
    QString message; // empty: every check passes
    // Tab and control the result should focus when the save stops.
    int tab;
    const char* control;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

// Changes a view text through a pointer to member and marks its field, so checks and writes treat
// it as edited, as they would a typed value.
void setText(ClientNotebook& nb, QString ClientView::*member, Field field, const QString& text) {
    nb.view().*member = text;
    nb.markChanged(field);
}

// Shared by the two cases where the maintenance file is missing; the answer decides whether saving
// goes on.
const QString kMaintQuestion =
    QStringLiteral("The Maintenance file name is not valid.  Do you wish to continue saving data?");

class NotebookChecks : public ::testing::TestWithParam<CheckCase>, public NotebookFixture {};

// Each case edits one system filled from the fixture, queues the answers it expects and saves. A
// passing case must store exactly once. A refused case must stop with its message under the site
// title, focus the named tab and control, store nothing, and leave both the engine's and the
// notebook's record as read while the edit stays pending.
TEST_P(NotebookChecks, RefuseWithMessageTabAndFocusOrStore) {
    const CheckCase& c = GetParam();
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    // An empty DEFAULTS/Real.MNS gives the maintenance cases a file that exists; the
    // case-insensitive case names it as defaults/REAL.mns.
    QDir().mkpath(systemBaseFolder() + QStringLiteral("/DEFAULTS"));
    QFile script(systemBaseFolder() + QStringLiteral("/DEFAULTS/Real.MNS"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.close();
    // Copied rather than referenced, so the byte comparison below sees the record as it was before
    // save().
    const SystemRecord before = systems[1];
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillOne(1, SelectionSource::Systems));
    c.edit(nb, systemBaseFolder());
    // Answers must be queued before save(), because the prompts are shown during it.
    for (Prompter::Button b : c.answers)
        services.prompter.answer(b);

    const SaveResult result = nb.save();
    if (c.message.isEmpty()) {
        EXPECT_EQ(result.end, SaveEnd::Saved);
        EXPECT_EQ(engine.callCount(QStringLiteral("PutFullClientDetails")), 1);
        return;
    }
    EXPECT_EQ(result.end, SaveEnd::Stopped);
    EXPECT_EQ(result.focus.tab, c.tab);
    EXPECT_EQ(result.focus.control, QString::fromLatin1(c.control));
    ASSERT_FALSE(services.prompter.shown().empty());
    EXPECT_EQ(services.prompter.shown().back().title, kTitle);
    EXPECT_EQ(services.prompter.shown().back().text, c.message);
    EXPECT_EQ(engine.callCount(QStringLiteral("PutFullClientDetails")), 0);
    // Compares the whole record bytes, so any field changed by a refused save shows up.
    EXPECT_EQ(systems[1].toBytes(), before.toBytes());
    EXPECT_EQ(nb.record().toBytes(), before.toBytes()) << "the notebook's record is untouched";
    EXPECT_TRUE(nb.changedAny());
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotebookChecks,
    ::testing::Values(
        CheckCase{"ElevenDigitAddress",
                  [](ClientNotebook& nb, const QString&) {
                      // Eleven hex digits, one short of the twelve an address needs.
                      setText(nb, &ClientView::address, Field::Address,
                              QStringLiteral("00A0C900000"));
                  },
                  {Prompter::Ok},
                  QStringLiteral("The Address is missing or incomplete"),
                  0,
                  "txtClnt0Address"},
        CheckCase{"AddressOfTwelveCharactersNotAllHexadecimal",
                  [](ClientNotebook& nb, const QString&) {
                      // Twelve characters, but the colons are not hexadecimal, so the right length
                      // alone does not pass.
                      setText(nb, &ClientView::address, Field::Address,
                              QStringLiteral("00:11:22:33:"));
                  },
                  {Prompter::Ok},
                  QStringLiteral("The Address is missing or incomplete"),
                  0,
                  "txtClnt0Address"},
        CheckCase{"EmptyName",
                  [](ClientNotebook& nb, const QString&) {
                      setText(nb, &ClientView::name, Field::Name, QString());
                  },
                  {Prompter::Ok},
                  QStringLiteral("The System Name is missing.  It must have a unique name."),
                  0,
                  "txtClnt0Name"},
        CheckCase{"BiosPasswordWithHyphen",
                  [](ClientNotebook& nb, const QString&) {
                      // The password check is reported on tab 3, against the BIOS password
                      // control.
                      setText(nb, &ClientView::biosPassword, Field::BiosPassword,
                              QStringLiteral("AB-12"));
                  },
                  {Prompter::Ok},
                  QStringLiteral("The Password is not valid.  It should contain only alphanumeric "
                                 "characters."),
                  3,
                  "txtClnt3BIOSPwd"},
        CheckCase{"BiosPasswordInLowerCasePasses",
                  [](ClientNotebook& nb, const QString&) {
                      // Lower-case letters are alphanumeric, so the check passes and nothing is
                      // asked.
                      setText(nb, &ClientView::biosPassword, Field::BiosPassword,
                              QStringLiteral("ab12"));
                  },
                  {},
                  QString(),
                  0,
                  ""},
        CheckCase{"MemoryNotNumeric",
                  [](ClientNotebook& nb, const QString&) {
                      // A letter after digits fails the number check on tab 1.
                      setText(nb, &ClientView::ram, Field::Ram, QStringLiteral("12a"));
                  },
                  {Prompter::Ok},
                  QStringLiteral("The RAM Size is not a valid number."),
                  1,
                  "txtClnt1RAM"},
        CheckCase{"DiskBelowFive",
                  [](ClientNotebook& nb, const QString&) {
                      // 4 is below the bound of 5 named in the message.
                      setText(nb, &ClientView::hdd, Field::Hdd, QStringLiteral("4"));
                  },
                  {Prompter::Ok},
                  QStringLiteral("The Hard Disk Size is not a valid number or is less than 5 "
                                 "million bytes."),
                  1,
                  "txtClnt1HDD"},
        CheckCase{"UnconfiguredRaidPasses",
                  [](ClientNotebook& nb, const QString&) {
                      // This fixed text is accepted in place of a number.
                      setText(nb, &ClientView::hdd, Field::Hdd,
                              QStringLiteral("Unconfigured RAID"));
                  },
                  {},
                  QString(),
                  0,
                  ""},
        CheckCase{"MissingMaintenanceFileRefused",
                  [](ClientNotebook& nb, const QString& base) {
                      // The maintenance update is ticked and the named file does not exist.
                      // Answering No stops the save on tab 3, with focus on the update control.
                      nb.view().maintUpdate = Tick::On;
                      setText(nb, &ClientView::maintFile, Field::MaintFile,
                              base + QStringLiteral("/DEFAULTS/gone.mns"));
                  },
                  {Prompter::No},
                  kMaintQuestion,
                  3,
                  "txtClnt3MaintUpdate"},
        CheckCase{"MissingMaintenanceFileAccepted",
                  [](ClientNotebook& nb, const QString& base) {
                      // The same missing file, but Yes lets the save go on to store.
                      nb.view().maintUpdate = Tick::On;
                      setText(nb, &ClientView::maintFile, Field::MaintFile,
                              base + QStringLiteral("/DEFAULTS/gone.mns"));
                  },
                  {Prompter::Yes},
                  QString(),
                  0,
                  ""},
        CheckCase{"MaintenanceFileFoundWithoutRegardToCase",
                  [](ClientNotebook& nb, const QString& base) {
                      // Folder and file differ from the Real.MNS made above only in letter case,
                      // and the check still finds the file.
                      nb.view().maintUpdate = Tick::On;
                      setText(nb, &ClientView::maintFile, Field::MaintFile,
                              base + QStringLiteral("/defaults/REAL.mns"));
                  },
                  {},
                  QString(),
                  0,
                  ""},
        CheckCase{"MissingDiagnosticsFile",
                  [](ClientNotebook& nb, const QString&) {
                      // A bare file name with no folder, not on disk, under a ticked diagnostics
                      // option.
                      nb.view().diagnostics = Tick::On;
                      setText(nb, &ClientView::diagnosticsFile, Field::DiagnosticsFile,
                              QStringLiteral("DIAG.SYS"));
                  },
                  {Prompter::No},
                  QStringLiteral("The Diagnostics file name is not valid.  Do you wish to continue "
                                 "saving data?"),
                  3,
                  "txtClnt3Diagnostics"},
        CheckCase{"MissingPersonalityFile",
                  [](ClientNotebook& nb, const QString& base) {
                      // No tick is set here; naming a missing personality file is enough to raise
                      // its question.
                      setText(nb, &ClientView::personality, Field::Personality,
                              base + QStringLiteral("/p.zbr"));
                  },
                  {Prompter::No},
                  QStringLiteral("The Personality file name is not valid.  Do you wish to continue "
                                 "saving data?"),
                  2,
                  "txtClnt2Name"},
        CheckCase{"AdapterChangeRefused",
                  [](ClientNotebook& nb, const QString&) {
                      // Selects the last entry in the adapter list and marks the card changed,
                      // which raises the adapter question; No stops the save on tab 1.
                      nb.view().card.current = int(nb.view().card.items.size()) - 1;
                      nb.markChanged(Field::Card);
                  },
                  {Prompter::No},
                  QStringLiteral("Changing the Network Adapter may cause subsequent System "
                                 "processing to fail.  Do you wish to continue saving data?"),
                  1,
                  "cmbClnt1Card"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Captions number the entry from one, with the mnemonic before its last digit: index 11 is entry
// 12, shown as 1&2. Unlisted video codes take a PCI or PnP label according to their form, followed
// by two spaces. powerRestoreScript gives a script name for some pairs and an empty text for
// others.
TEST(NotebookTexts, DescribeCaptionsAndVideoItems) {
    EXPECT_EQ(describeCaption(0), QStringLiteral("Describe &1 ..."));
    EXPECT_EQ(describeCaption(7), QStringLiteral("Describe &8 ..."));
    EXPECT_EQ(describeCaption(11), QStringLiteral("Describe 1&2 ..."));
    EXPECT_EQ(describeCaption(23), QStringLiteral("Describe 2&4 ..."));
    EXPECT_EQ(unlistedVideoItem(QStringLiteral("10DE1234")),
              QStringLiteral("PCI Code = 10DE1234  "));
    EXPECT_EQ(unlistedVideoItem(QStringLiteral("PNP0900")), QStringLiteral("PnP Code = PNP0900  "));
    EXPECT_EQ(powerRestoreScript(2, 2), QStringLiteral("restoreold.mns"));
    EXPECT_EQ(powerRestoreScript(1, 3), QStringLiteral("savenew.mns"));
    EXPECT_EQ(powerRestoreScript(0, 1), QString());
}

// Sets a known default locale so the day and month names are fixed, and puts the old one back at
// the end. EXPECT failures do not leave the test early, so the restore still runs.
TEST(NotebookTexts, LastUpdateFollowsTheSiteClock) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    const QDateTime when(QDate(2026, 12, 13), QTime(7, 5, 9));
    // false gives a 12-hour clock with AM/PM and an unpadded hour; true gives a 24-hour clock with
    // a two-digit hour.
    EXPECT_EQ(lastUpdateText(when, false), QStringLiteral("Sunday, 13 Dec 2026 7:05:09 AM"));
    EXPECT_EQ(lastUpdateText(when, true), QStringLiteral("Sunday, 13 Dec 2026 07:05:09"));
    // An invalid time gives an empty text.
    EXPECT_EQ(lastUpdateText(QDateTime(), true), QString());
    QLocale::setDefault(before);
}

// ---- Writing the record -----------------------------------------------------------------

class NotebookWrites : public ::testing::Test, public NotebookFixture {};

// The first save meets the adapter question and then a duplicate name from the engine. The second
// save, after the name is changed, has no answer queued for an adapter question and must store.
TEST_F(NotebookWrites, TheAdapterQuestionIsAskedOnceWhileOpenAndARefusedNameKeepsTheRecord) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillOne(1, SelectionSource::Systems));
    nb.view().card.current = 0;
    nb.markChanged(Field::Card);
    setText(nb, &ClientView::name, Field::Name, QStringLiteral("LAB99"));
    // Every store now answers the duplicate name status, after the notebook's own checks have
    // passed.
    putStatus = EngineCode::DuplicateSystemName;
    services.prompter.answer(Prompter::Yes); // the adapter question
    services.prompter.answer(Prompter::Ok);  // the engine's duplicate name message
    SaveResult result = nb.save();
    EXPECT_EQ(result.end, SaveEnd::Rejected);
    EXPECT_EQ(result.focus.tab, 0);
    EXPECT_EQ(result.focus.control, QStringLiteral("txtClnt0Name"));
    EXPECT_EQ(
        services.prompter.shown().back().text,
        QStringLiteral("The Name is the same as that of an existing System.  It must be unique."));
    // A refused store must not leave the sent values in the notebook's record, so the next save
    // starts from the record as read.
    EXPECT_EQ(nb.record().Name(), QStringLiteral("LAB01")) << "the notebook's record stays as read";

    putStatus = 0;
    setText(nb, &ClientView::name, Field::Name, QStringLiteral("LAB98"));
    result = nb.save(); // no second adapter question
    EXPECT_EQ(result.end, SaveEnd::Saved);
    EXPECT_EQ(systems[1].Name(), QStringLiteral("LAB98"));
    // The stored record carries the name it was read with as its previous name.
    EXPECT_EQ(systems[1].PreviousName(), QStringLiteral("LAB01"));
    EXPECT_EQ(systems[1].ChangeFlags() & (ChangeFlag::Name | ChangeFlag::AdapterOrProfile),
              ChangeFlag::Name | ChangeFlag::AdapterOrProfile);
    EXPECT_EQ(systems[1].Status(), SystemStatus::UpdatePending);
    // A successful save leaves nothing marked changed.
    EXPECT_FALSE(nb.changedAny());
}

// writeRecord() alone builds the record and the difference entry without storing. The system
// starts with only the Mark change flag set; unticking Mark removes it, so the flags end as
// Address and BiosUpdate.
TEST_F(NotebookWrites,
       AddressKeepsThePreviousOneAndTheChangeFlagDifferencesFollowTheGroupsWritten) {
    SystemRecord& r = add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    r.setChangeFlags(std::int16_t(ChangeFlag::Mark));
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillOne(1, SelectionSource::Systems));
    setText(nb, &ClientView::address, Field::Address, QStringLiteral("00A0C90000FF"));
    nb.view().biosUpdate = Tick::On;
    nb.markChanged(Field::BiosUpdate);
    nb.view().mark = Tick::Off;
    nb.markChanged(Field::Mark);
    nb.writeRecord();
    const SystemRecord& w = nb.record();
    EXPECT_EQ(w.Address(), QStringLiteral("00A0C90000FF"));
    EXPECT_EQ(w.PreviousAddress(), QStringLiteral("00A0C9000001"));
    EXPECT_EQ(std::uint16_t(w.ChangeFlags()), ChangeFlag::Address | ChangeFlag::BiosUpdate);
    // Written groups are cleared in the difference entry, the rest are set.
    EXPECT_EQ(
        nb.diff().changeFlagsDiff(),
        std::uint16_t(0x07FF & ~(ChangeFlag::Address | ChangeFlag::BiosUpdate | ChangeFlag::Mark)));
    // A clear flag means the value sent is the one written, here for both the address and the
    // status.
    EXPECT_EQ(nb.diff().flag(DiffIndex::Address), 0);
    EXPECT_EQ(nb.diff().flag(DiffIndex::Status), 0);
    EXPECT_EQ(w.ResetOnSave(), 0);
}

// update is the update tick for the BIOS password, and text is what is typed.
struct PasswordCase {
    const char* name;
    Tick update;
    QString text;
};

void PrintTo(const PasswordCase& c, std::ostream* os) {
    *os << c.name;
}

class BiosPasswordWrites : public ::testing::TestWithParam<PasswordCase>, public NotebookFixture {};

// Fixed old current and new passwords show which one the typed text replaced. The change flag
// starts opposite to the tick, clear when On and set when Off, so each branch proves writeRecord()
// set or cleared it. The checksum is always that of the typed text, also when it is empty.
TEST_P(BiosPasswordWrites, GoesToTheCurrentOrTheNewPasswordWithItsChecksum) {
    const PasswordCase& c = GetParam();
    SystemRecord& r = add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    r.setBiosPassword(QStringLiteral("OLD1"));
    r.setNewBiosPassword(QStringLiteral("NEW0"));
    r.setChangeFlags(std::int16_t(c.update == Tick::On ? 0 : ChangeFlag::BiosPassword));
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillOne(1, SelectionSource::Systems));
    nb.view().biosPasswordUpdate = c.update;
    nb.markChanged(Field::BiosPasswordUpdate);
    setText(nb, &ClientView::biosPassword, Field::BiosPassword, c.text);
    nb.writeRecord();
    const SystemRecord& w = nb.record();
    EXPECT_EQ(std::uint16_t(w.BiosPasswordCrc()), PasswordChecksum(c.text));
    if (c.update == Tick::On) {
        EXPECT_EQ(w.NewBiosPassword(), c.text);
        EXPECT_EQ(w.NewBiosPasswordLength(), c.text.size());
        EXPECT_EQ(w.BiosPassword(), QStringLiteral("OLD1"));
        EXPECT_TRUE(w.ChangeFlags() & ChangeFlag::BiosPassword);
    } else {
        EXPECT_EQ(w.BiosPassword(), c.text);
        EXPECT_EQ(w.NewBiosPassword(), QStringLiteral("NEW0"));
        EXPECT_FALSE(w.ChangeFlags() & ChangeFlag::BiosPassword);
    }
}

// Covers both ticks, an empty current password, and lower-case text, which is stored as typed.
INSTANTIATE_TEST_SUITE_P(
    Table, BiosPasswordWrites,
    ::testing::Values(PasswordCase{"Current", Tick::Off, QStringLiteral("ADMIN7")},
                      PasswordCase{"New", Tick::On, QStringLiteral("ZX81")},
                      PasswordCase{"EmptyCurrent", Tick::Off, QString()},
                      PasswordCase{"LowerCaseNew", Tick::On, QStringLiteral("ab12")}),
    [](const auto& info) { return std::string(info.param.name); });

// Each text is written into the same system, and the key bytes are read at offset 131 of the
// record's bytes: a count byte, the scan codes in typing order, then a terminating 0. Example:
// "DOG" gives 03 20 18 22 00, "GOD" gives the codes reversed, and an empty text gives 00 00.
TEST_F(NotebookWrites, PowerOnPasswordKeysAreScanCodeBytesKeptWhole) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    struct Case {
        QString text;
        QByteArray keys;
    };
    // 'D' is scan code 0x20, 'O' 0x18, 'G' 0x22.
    for (const Case& c : {Case{QStringLiteral("DOG"), QByteArray("\x03\x20\x18\x22", 4)},
                          Case{QStringLiteral("GOD"), QByteArray("\x03\x22\x18\x20", 4)},
                          Case{QString(), QByteArray(1, '\0')}}) {
        SCOPED_TRACE(c.text.toStdString());
        ClientNotebook nb(*context);
        ASSERT_TRUE(nb.fillOne(1, SelectionSource::Systems));
        setText(nb, &ClientView::powerOnPassword, Field::PowerOnPassword, c.text);
        nb.writeRecord();
        // Reading one byte past the keys checks that the terminator follows at once.
        EXPECT_EQ(nb.record().toBytes().mid(131, c.keys.size() + 1), c.keys + '\0');
        EXPECT_EQ(nb.record().PowerOnPassword(), c.text);
        EXPECT_EQ(std::uint16_t(nb.record().PowerOnPasswordCrc()), PasswordChecksum(c.text));
        // Writing the current power-on password sets no change flag for it.
        EXPECT_FALSE(nb.record().ChangeFlags() & ChangeFlag::PowerOnPassword);
    }
}

// Both systems carry the same key bytes but different passwords, so the field shows the mixed
// marker. Writing only the location leaves the stored keys in the record and marks the power-on
// password in the difference word, so each system keeps its own.
TEST_F(NotebookWrites, SeveralSystemsKeepTheirPowerOnKeysUnlessAPasswordIsTyped) {
    const QByteArray ownKeys("\x02\x1E\x30", 3);
    for (I32 key : {1, 2}) {
        SystemRecord& r =
            add(key, QStringLiteral("LAB0%1").arg(key), QStringLiteral("00A0C900000%1").arg(key));
        r.setPowerOnPassword(key == 1 ? QStringLiteral("AB") : QStringLiteral("XY"));
        r.setPowerOnPasswordKeysBytes(ownKeys);
    }
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillSeveral({1, 2}, SelectionSource::Systems));
    EXPECT_EQ(nb.view().powerOnPassword, QStringLiteral("[**]"));
    setText(nb, &ClientView::location, Field::Location, QStringLiteral("Room 9"));
    nb.writeRecord();
    EXPECT_EQ(nb.record().PowerOnPasswordKeysBytes(), ownKeys) << "a mixed field writes no keys";
    EXPECT_EQ(nb.diff().changeFlagsDiff() & ChangeFlag::PowerOnPassword,
              ChangeFlag::PowerOnPassword);

    // A second notebook over the same systems: typing a password, here one letter, replaces the
    // keys with a count of 1 and one scan code, and clears the password's difference flag.
    ClientNotebook typed(*context);
    ASSERT_TRUE(typed.fillSeveral({1, 2}, SelectionSource::Systems));
    setText(typed, &ClientView::powerOnPassword, Field::PowerOnPassword, QStringLiteral("D"));
    typed.writeRecord();
    EXPECT_EQ(typed.record().PowerOnPasswordKeysBytes(), QByteArray("\x01\x20", 2));
    EXPECT_EQ(typed.diff().flag(DiffIndex::PowerOnPassword), 0);
}

// Touching a field that still shows [**] or Tick::Mixed must not turn the marker into a value. Its
// difference flag stays set and the record's contact stays empty. Name and address keep the first
// system's values, and all eleven change flag bits stay in the difference word.
TEST_F(NotebookWrites, MixedValuesAreNeverWritten) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001")).setMark(1);
    add(2, QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"))
        .setContact(QStringLiteral("Sam"));
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillSeveral({1, 2}, SelectionSource::Systems));
    EXPECT_EQ(nb.view().contact, QStringLiteral("[**]"));
    EXPECT_EQ(nb.view().mark, Tick::Mixed);
    // Touched but still showing their markers.
    nb.markChanged(Field::Contact);
    nb.markChanged(Field::Mark);
    nb.markChanged(Field::Address);
    nb.markChanged(Field::Name);
    nb.writeRecord();
    EXPECT_EQ(nb.diff().flag(DiffIndex::Contact), 1);
    EXPECT_EQ(nb.diff().flag(DiffIndex::Mark), 1);
    EXPECT_EQ(nb.record().Contact(), QString());
    EXPECT_EQ(nb.record().Name(), QStringLiteral("LAB01"));
    EXPECT_EQ(nb.record().Address(), QStringLiteral("00A0C9000001"));
    EXPECT_EQ(nb.diff().changeFlagsDiff() & 0x07FF, 0x07FF);
}

// System 2 is busy during the first save. The engine's busy message and the list of systems not
// stored are both answered, systems 1 and 3 are stored, and the program goes on. The notebook then
// narrows to key 2, still counted as several and keeping the edit, so a second save with nothing
// busy stores only that one.
TEST_F(NotebookWrites, ASystemBeingProcessedIsReportedAndTheRestAreStored) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    add(2, QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"));
    add(3, QStringLiteral("LAB03"), QStringLiteral("00A0C9000003"));
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillSeveral({1, 2, 3}, SelectionSource::Systems));
    setText(nb, &ClientView::location, Field::Location, QStringLiteral("Room 9"));
    busy = {2};
    services.prompter.answer(Prompter::Ok); // the engine's message
    services.prompter.answer(Prompter::Ok); // which systems were not stored
    const SaveResult result = nb.save();
    EXPECT_EQ(result.end, SaveEnd::Partly);
    EXPECT_EQ(result.notStored, QStringList{QStringLiteral("LAB02")});
    EXPECT_TRUE(services.prompter.shown().back().text.contains(QStringLiteral("LAB02")));
    EXPECT_FALSE(services.terminator.ended());
    EXPECT_EQ(systems[1].Location(), QStringLiteral("Room 9"));
    EXPECT_EQ(systems[2].Location(), QStringLiteral("Lab"));
    EXPECT_EQ(systems[3].Location(), QStringLiteral("Room 9"));
    // The notebook now holds the one left, with the edit still in it.
    EXPECT_EQ(nb.keys(), std::vector<I32>{2});
    EXPECT_TRUE(nb.several());
    EXPECT_TRUE(nb.changedAny());
    EXPECT_EQ(nb.view().location, QStringLiteral("Room 9"));

    busy.clear();
    // Clearing the log makes the final count cover only the second save.
    engine.clearCalls();
    EXPECT_EQ(nb.save().end, SaveEnd::Saved);
    EXPECT_EQ(systems[2].Location(), QStringLiteral("Room 9"));
    EXPECT_EQ(engine.callCount(QStringLiteral("PutFullClientDetails")), 1);
}

// Profile handle 77 is read while choosing, through the empty default handler that answers 0; only
// after that is the handler made to fail. The save must read the profile again before any store or
// move, and that failure ends the program with nothing written.
TEST_F(NotebookWrites, AProfileThatCannotBeReadEndsTheProgramBeforeAnythingIsWritten) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    add(2, QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"));
    context->profiles.handles = {77};
    context->profiles.skeletons.resize(1);
    context->profiles.skeletons[0].setProfileName(QStringLiteral("Gone"));
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillSeveral({1, 2}, SelectionSource::Systems));
    nb.chooseProfile(1); // read once while choosing
    ASSERT_FALSE(context->ended);
    setText(nb, &ClientView::location, Field::Location, QStringLiteral("Room 9"));
    engine.on.GetFullProfileDetails = [](I32&, ProfileRecord&, U8&) -> I32 { return 2; };
    services.prompter.answer(Prompter::Ok); // the database message
    services.prompter.answer(Prompter::Ok); // the severe message
    EXPECT_EQ(nb.save().end, SaveEnd::Ended);
    EXPECT_TRUE(context->ended);
    EXPECT_EQ(engine.callCount(QStringLiteral("PutFullClientDetails")), 0);
    EXPECT_EQ(engine.callCount(QStringLiteral("MoveClient")), 0);
    EXPECT_EQ(systems[1].Location(), QStringLiteral("Lab"));
    // Drops any queued answer that was not used, so none are left pending.
    services.prompter.clearPendingAnswers();
}

// Records each run's system and profile key, abandons the run for the system in leaveFor and
// accepts the rest. With leaveFor at 0 and keys starting at 1, every run is accepted.
class RecordingWizard : public AssignWizard {
public:
    AssignWizardOutcome run(std::int32_t systemKey, std::int32_t profileKey) override {
        runs.push_back({systemKey, profileKey});
        return systemKey == leaveFor ? AssignWizardOutcome::Abandoned
                                     : AssignWizardOutcome::Accepted;
    }
    std::vector<std::pair<I32, I32>> runs;
    I32 leaveFor = 0;
};

// The profile is read as an OS install with the wizard enabled. The wizard runs once per system,
// in key order, with profile handle 40. The run abandoned for system 3 leaves it with no profile
// and its location as before.
TEST_F(NotebookWrites, AProfileWithTheAssignWizardRunsItForEachSystemMoved) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    add(2, QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"));
    add(3, QStringLiteral("LAB03"), QStringLiteral("00A0C9000003"));
    const SystemRecord third = systems[3];
    context->profiles.handles = {40};
    context->profiles.skeletons.resize(1);
    context->profiles.skeletons[0].setProfileName(QStringLiteral("Install"));
    engine.on.GetFullProfileDetails = [](I32&, ProfileRecord& p, U8&) -> I32 {
        p.setProfileType(ProfileType::OsInstall);
        p.setAssignWizardEnabled(1);
        return 0;
    };
    RecordingWizard wizard;
    wizard.leaveFor = 3;
    context->assignWizard = &wizard;
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillSeveral({1, 2, 3}, SelectionSource::Systems));
    nb.chooseProfile(1);
    setText(nb, &ClientView::location, Field::Location, QStringLiteral("Room 9"));
    EXPECT_EQ(nb.save().end, SaveEnd::Saved);
    EXPECT_EQ(wizard.runs, (std::vector<std::pair<I32, I32>>{{1, 40}, {2, 40}, {3, 40}}));
    EXPECT_EQ(systems[1].ProfileIndex(), 40);
    EXPECT_EQ(systems[2].ProfileIndex(), 40);
    EXPECT_EQ(systems[3].ProfileIndex(), NoProfile) << "left in the wizard: back as it was";
    EXPECT_EQ(systems[3].Location(), third.Location());
}

// The site base is a UNC path ending in a backslash, and the script path is that base, then
// DEFAULTS, then the script name, which alone is lower-cased. Turning power restore on first
// leaves the maintenance file empty; choosing option 2 and entry 2 fills it and ticks maintenance
// update.
TEST_F(NotebookWrites, PowerRestoreScriptsLieInTheDefaultsFolderWithOnlyTheirNameLowerCased) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    context->systemBase = QStringLiteral("\\\\KSTSRV\\Kst\\");
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillOne(1, SelectionSource::Systems));
    nb.setPowerRestore(Tick::On);
    EXPECT_EQ(nb.view().maintFile, QString());
    nb.choosePowerRestoreOption(2);
    nb.choosePowerRestoreEntry(2);
    EXPECT_EQ(nb.view().maintFile, QStringLiteral("\\\\KSTSRV\\Kst\\DEFAULTS\\restoreold.mns"));
    EXPECT_EQ(nb.view().maintUpdate, Tick::On);
    nb.writeRecord();
    EXPECT_EQ(nb.record().KovaOperation(), 7);
    EXPECT_EQ(nb.record().KovaUpdate(), 1);
    EXPECT_EQ(nb.record().MaintFile(), QStringLiteral("\\\\KSTSRV\\Kst\\DEFAULTS\\restoreold.mns"));
}

// Four level folders and one symbolic link to a folder outside are made under BIOS, with a CMOS
// utility only in kx12a. Against level kx15 the list holds KX12A and KX13, upper-cased, then
// (NONE); KY01, KX.OLD and the link are left out. KX13, the stored update file, is chosen first.
TEST_F(NotebookWrites, ImageListsTakeTheLevelsOfTheFolderThatMatchTheCurrentLevel) {
    const QString bios = systemBaseFolder() + QStringLiteral("/BIOS");
    for (const char* level : {"kx12a", "KX13", "KY01", "KX.OLD"})
        QDir().mkpath(bios + u'/' + QString::fromLatin1(level));
    QTemporaryDir outside;
    ASSERT_TRUE(QFile::link(outside.path(), bios + QStringLiteral("/KXLINK")));
    QFile utility(bios + QStringLiteral("/kx12a/CmosUtil.exe"));
    ASSERT_TRUE(utility.open(QIODevice::WriteOnly));
    utility.close();
    SystemRecord& r = add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    r.setBiosLevel(QStringLiteral("kx15"));
    r.setBiosUpdateFile(QStringLiteral("KX13"));
    ClientNotebook nb(*context);
    ASSERT_TRUE(nb.fillOne(1, SelectionSource::Systems));
    EXPECT_EQ(
        nb.view().biosImage.items,
        (QStringList{QStringLiteral("KX12A"), QStringLiteral("KX13"), QStringLiteral("(NONE)")}));
    EXPECT_EQ(nb.view().biosImage.currentText(), QStringLiteral("KX13"));
    EXPECT_TRUE(nb.view().biosUpdateEnabled);
    EXPECT_FALSE(nb.view().cmosEnabled) << "KX13 holds no CMOS utility";
    nb.chooseBiosImage(0);
    // Index 0 is KX12A, whose folder holds the utility.
    EXPECT_TRUE(nb.view().cmosEnabled);
    // Choosing (NONE) turns the BIOS update off and disables it.
    nb.chooseBiosImage(2);
    EXPECT_FALSE(nb.view().biosUpdateEnabled);
    EXPECT_EQ(nb.view().biosUpdate, Tick::Off);
    // No EC image folders exist, so only (NONE) is offered.
    EXPECT_EQ(nb.view().ecImage.items, QStringList{QStringLiteral("(NONE)")});
}

// ---- The form ---------------------------------------------------------------------------

class NotebookForm : public ::testing::Test, public NotebookFixture {
protected:
    // The notebook lives in the fixture, so it outlives the form built over it. A later open()
    // replaces it, so each earlier form must be gone by then, as the loops below arrange by
    // keeping the form inside each pass.
    std::unique_ptr<KesClient> open(std::vector<I32> keys) {
        notebook = std::make_unique<ClientNotebook>(*context);
        const bool filled = keys.size() == 1
                                ? notebook->fillOne(keys[0], SelectionSource::Systems)
                                : notebook->fillSeveral(keys, SelectionSource::Systems);
        EXPECT_TRUE(filled);
        auto form = std::make_unique<KesClient>(*context, *notebook);
        return form;
    }
    // Finds a child by object name and names a missing one in the failure message; in that case it
    // still returns null.
    template <class W> W* child(QWidget* form, const char* name) {
        W* w = form->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    std::unique_ptr<ClientNotebook> notebook;
};

// Two systems, and only the second is given a subnet address. The test then walks through typing
// over the marker, the full stop, letters, the [ key that restores the markers, and a value above
// 255.
TEST_F(NotebookForm, SubnetOctetsMoveOnWithAFullStopAndTakeBackTheMarkers) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    add(2, QStringLiteral("LAB02"), QStringLiteral("00A0C9000002")).setSubnetAddress({10, 0, 0, 1});
    // The scripted engine marks no subnet difference; set it as the engine would.
    engine.on.GetFullClientDetails = [inner = engine.on.GetFullClientDetails](
                                         I32& key, SystemRecord& r, U8& mode, SystemDiffRecord& d) {
        // The fixture's compare runs first; the subnet flag is then set on each compare, so the
        // octets open mixed.
        const I32 status = inner(key, r, mode, d);
        if (mode == ClientMode::Compare) d.setFlag(DiffIndex::SubnetAddress, true);
        return status;
    };
    auto form = open({1, 2});
    form->show();
    auto* o0 = child<QLineEdit>(form.get(), "txtClnt1SubnetAddressOctet0");
    auto* o1 = child<QLineEdit>(form.get(), "txtClnt1SubnetAddressOctet1");
    EXPECT_EQ(o0->text(), QStringLiteral("[**]"));
    // A digit on a marker empties all four octets for a common address.
    o0->setFocus();
    // Position 4 is the end of the four-character marker.
    o0->setCursorPosition(4);
    QTest::keyClicks(o0, QStringLiteral("10"));
    EXPECT_EQ(o0->text(), QStringLiteral("10"));
    EXPECT_EQ(o1->text(), QString());
    QTest::keyClick(o0, Qt::Key_Period);
    EXPECT_EQ(o0->text(), QStringLiteral("10")) << "the full stop is swallowed";
    // Typing into the marker marks the subnet field as edited.
    EXPECT_TRUE(notebook->changed(Field::Subnet));
    QTest::keyClicks(o1, QStringLiteral("3x"));
    // Letters are dropped from an octet.
    EXPECT_EQ(o1->text(), QStringLiteral("3"));
    // "[" puts the markers back in all four.
    QTest::keyClick(o1, Qt::Key_BracketLeft);
    EXPECT_EQ(o0->text(), QStringLiteral("[**]"));
    EXPECT_EQ(child<QLineEdit>(form.get(), "txtClnt1SubnetAddressOctet3")->text(),
              QStringLiteral("[**]"));
    // Above 255.
    QTest::keyClick(o0, Qt::Key_Backspace);
    // The warning is expected before the keys that cause it. Once 300 passes 255, the octet is set
    // to 255.
    services.prompter.expect(QStringLiteral("Kestrane - IP Address Error"),
                             QStringLiteral("Maximum value for this field is 255.  Please enter a "
                                            "value between 0 and 255."),
                             Prompter::Ok);
    QTest::keyClicks(o0, QStringLiteral("300"));
    EXPECT_EQ(o0->text(), QStringLiteral("255"));
    form->hide();
}

// Each field filters keys as they arrive. The address takes hex digits only and upper-cases them,
// so g is dropped. In the RAM field the typed digits make 99999, and the field ends at 32767.
TEST_F(NotebookForm, KeysAreFilteredAsTyped) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    auto form = open({1});
    form->show();
    auto* address = child<QLineEdit>(form.get(), "txtClnt0Address");
    address->selectAll();
    QTest::keyClicks(address, QStringLiteral("00a0g9"));
    EXPECT_EQ(address->text(), QStringLiteral("00A09"));
    auto* ram = child<QLineEdit>(form.get(), "txtClnt1RAM");
    ram->selectAll();
    QTest::keyClicks(ram, QStringLiteral("99x999"));
    EXPECT_EQ(ram->text(), QStringLiteral("32767"));
    auto* disk = child<QLineEdit>(form.get(), "txtClnt1HDD");
    // Ticking RAID detected makes a disk entry show the fixed RAID text; unticking brings back the
    // digit typed.
    child<QCheckBox>(form.get(), "chkClnt1RAIDDetected")->click();
    disk->selectAll();
    QTest::keyClicks(disk, QStringLiteral("0"));
    EXPECT_EQ(disk->text(), QStringLiteral("Unconfigured RAID"));
    child<QCheckBox>(form.get(), "chkClnt1RAIDDetected")->click();
    EXPECT_EQ(disk->text(), QStringLiteral("0"));
    auto* pwd = child<QLineEdit>(form.get(), "txtClnt3PwrOnPwd");
    EXPECT_EQ(pwd->echoMode(), QLineEdit::Password);
    QTest::keyClicks(pwd, QStringLiteral("1ab"));
    EXPECT_EQ(pwd->text(), QStringLiteral("AB")) << "a letter first, upper case";
    auto* value = child<QLineEdit>(form.get(), "txtClnt4Value0");
    // Parameter values keep @, - and the pound sign but drop |, and the view follows the field at
    // once.
    QTest::keyClicks(value, QStringLiteral("@a-b\u00A3|"));
    EXPECT_EQ(value->text(), QStringLiteral("@a-b\u00A3"));
    EXPECT_EQ(notebook->view().parameters[0], QStringLiteral("@a-b\u00A3"));
    // Every extra character of a parameter value, after a letter; at the front too.
    const QString extras = QStringLiteral(",._\";:'@#~[]{}+-()*&^%$\u00A3!\u00AC`\\/? ");
    // Guards the list against an edit that drops or adds a character.
    ASSERT_EQ(extras.size(), 31);
    auto* other = child<QLineEdit>(form.get(), "txtClnt4Value1");
    // Each character is typed both before and after a letter, since its place could change whether
    // it is accepted.
    for (const QChar c : extras) {
        other->clear();
        QTest::keyClicks(other, QString(c) + QStringLiteral("a") + c);
        EXPECT_EQ(other->text(), QString(c) + QStringLiteral("a") + c) << QString(c).toStdString();
    }
    other->clear();
    // |, <, > and = are refused anywhere in a parameter value.
    QTest::keyClicks(other, QStringLiteral("a|<>=b"));
    EXPECT_EQ(other->text(), QStringLiteral("ab"));
    form->hide();
}

// The context menu's Paste (paste()) puts text in without a key press: it meets the same
// filters, so an address cannot hold colons and OK refuses what is left of it.
TEST_F(NotebookForm, PastedTextMeetsTheKeyFilters) {
    // Each paste replaces the whole field through the clipboard. The name drops _ and -, the model
    // drops the space and the password its leading digit, and all three upper-case their letters.
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    auto form = open({1});
    form->show();
    const auto paste = [&](const char* name, const QString& text) {
        auto* field = child<QLineEdit>(form.get(), name);
        field->selectAll();
        QGuiApplication::clipboard()->setText(text);
        field->paste();
        return field->text();
    };
    EXPECT_EQ(paste("txtClnt0Name", QStringLiteral("_lab-9")), QStringLiteral("LAB9"));
    EXPECT_EQ(paste("txtClnt0Model", QStringLiteral("x 1")), QStringLiteral("X1"));
    EXPECT_EQ(paste("txtClnt3PwrOnPwd", QStringLiteral("1dog")), QStringLiteral("DOG"));
    EXPECT_EQ(paste("txtClnt4Value0", QStringLiteral("a<b")), QStringLiteral("ab"));
    // The colons go, leaving eight hex digits, too few for the address check.
    EXPECT_EQ(paste("txtClnt0Address", QStringLiteral("00:11:22:33:")),
              QStringLiteral("00112233"));
    EXPECT_EQ(notebook->view().address, QStringLiteral("00112233"));
    services.prompter.expect(kTitle, QStringLiteral("The Address is missing or incomplete"),
                             Prompter::Ok);
    // OK runs the address check: the expected message is shown, the form stays open and nothing is
    // stored.
    QTest::mouseClick(child<QPushButton>(form.get(), "cmdClntExit"), Qt::LeftButton);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(systems[1].Address(), QStringLiteral("00A0C9000001"));
    EXPECT_EQ(engine.callCount(QStringLiteral("PutFullClientDetails")), 0);
    // A full twelve-digit address pasted in lower case is upper-cased, and OK then stores every
    // pasted field and closes the form.
    paste("txtClnt0Address", QStringLiteral("00a0c9000009"));
    QTest::mouseClick(child<QPushButton>(form.get(), "cmdClntExit"), Qt::LeftButton);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(systems[1].Address(), QStringLiteral("00A0C9000009"));
    EXPECT_EQ(systems[1].Name(), QStringLiteral("LAB9"));
    EXPECT_EQ(systems[1].Model(), QStringLiteral("X1"));
    EXPECT_EQ(systems[1].ParameterValue(0), QStringLiteral("ab"));
}

// The two systems differ in Mark, so the box opens partly checked. Clicks at x = 6 land on the box
// itself and step Unchecked, Checked, then back to partly checked, and the view returns to
// Tick::Mixed.
TEST_F(NotebookForm, CheckBoxesOfSeveralSystemsCycleThroughTheGreyedState) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    add(2, QStringLiteral("LAB02"), QStringLiteral("00A0C9000002")).setMark(1);
    auto form = open({1, 2});
    form->show();
    auto* mark = child<QCheckBox>(form.get(), "chkClnt2Mark");
    EXPECT_EQ(mark->checkState(), Qt::PartiallyChecked);
    std::vector<Qt::CheckState> seen;
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(mark, Qt::LeftButton, {}, QPoint(6, mark->height() / 2));
        seen.push_back(mark->checkState());
    }
    EXPECT_EQ(seen,
              (std::vector<Qt::CheckState>{Qt::Unchecked, Qt::Checked, Qt::PartiallyChecked}));
    EXPECT_EQ(notebook->view().mark, Tick::Mixed);
    form->hide();
}

// The protocol frame is enabled only for the pair (1, 1); (1, 0), (0, 1) and (2, 1) disable it. In
// every pass the combo still shows the same entry for the stored protocol.
TEST_F(NotebookForm, TheBootProtocolIsOfferedOnlyWhenTheSiteAllowsBothChoices) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001")).setBootProtocol(2);
    for (const auto& [a, b, offered] : {std::tuple{1, 0, false}, std::tuple{0, 1, false},
                                        std::tuple{2, 1, false}, std::tuple{1, 1, true}}) {
        context->settings.setProtocolChoiceA(std::uint8_t(a));
        context->settings.setProtocolChoiceB(std::uint8_t(b));
        auto form = open({1});
        EXPECT_EQ(child<QWidget>(form.get(), "frmClnt2Protocol")->isEnabled(), offered) << a << b;
        EXPECT_EQ(child<QComboBox>(form.get(), "cmbClnt2Protocol")->currentText(),
                  QStringLiteral("DHCP/PXE - LSA1"));
    }
}

// The first form closes on Cancel without a prompt, because nothing was edited. After one key in
// the model field, Cancel asks: No keeps the form open, and Escape answered with Yes closes it,
// both without storing.
TEST_F(NotebookForm, CancelAsksOnlyAfterAnEdit) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    {
        auto form = open({1});
        form->show();
        QTest::mouseClick(child<QPushButton>(form.get(), "cmdClntCancel"), Qt::LeftButton);
        EXPECT_FALSE(form->isVisible());
        EXPECT_TRUE(services.prompter.shown().empty());
    }
    auto form = open({1});
    form->show();
    QTest::keyClicks(child<QLineEdit>(form.get(), "txtClnt0Model"), QStringLiteral("X"));
    services.prompter.expect(
        QStringLiteral("Kestrane - Details Exit"),
        QStringLiteral("Changes have been made to this System.  Do you wish to "
                       "close the System Details Panel without saving changes?"),
        Prompter::No);
    QTest::mouseClick(child<QPushButton>(form.get(), "cmdClntCancel"), Qt::LeftButton);
    EXPECT_TRUE(form->isVisible());
    services.prompter.answer(Prompter::Yes);
    // Escape raises the same question as Cancel, answered here with the queued Yes.
    QTest::keyClick(form.get(), Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(engine.callCount(QStringLiteral("PutFullClientDetails")), 0);
}

// A disk size of 4 fails its check. OK answers the message, the form stays open on tab 1, and the
// stored size is unchanged. With 512 the save goes through and the form closes.
TEST_F(NotebookForm, AFailedCheckShowsItsTabAndNothingCloses) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    auto form = open({1});
    form->show();
    auto* disk = child<QLineEdit>(form.get(), "txtClnt1HDD");
    disk->selectAll();
    QTest::keyClicks(disk, QStringLiteral("4"));
    services.prompter.answer(Prompter::Ok);
    QTest::mouseClick(child<QPushButton>(form.get(), "cmdClntExit"), Qt::LeftButton);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(child<QTabWidget>(form.get(), "tabClnt")->currentIndex(), 1);
    EXPECT_EQ(systems[1].DiskSize(), 20000);
    disk->selectAll();
    QTest::keyClicks(disk, QStringLiteral("512"));
    QTest::mouseClick(child<QPushButton>(form.get(), "cmdClntExit"), Qt::LeftButton);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->saved());
    EXPECT_EQ(systems[1].DiskSize(), 512);
}

// The editor is started with the site's editor path and the personality file as one argument,
// space included. When starting fails, the editor message is shown.
TEST_F(NotebookForm, EditStartsTheEditorOnThePersonalityFileAndBrowseAsksForAFile) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"))
        .setPersonalityFile(QStringLiteral("/srv/p one.zbr"));
    context->settings.setEditorPath(QStringLiteral("/usr/bin/editor"));
    auto form = open({1});
    child<QPushButton>(form.get(), "cmdClnt2Edit")->click();
    ASSERT_EQ(services.launcher.started().size(), 1u);
    EXPECT_EQ(services.launcher.started()[0].program, QStringLiteral("/usr/bin/editor"));
    EXPECT_EQ(services.launcher.started()[0].arguments,
              QStringList{QStringLiteral("/srv/p one.zbr")});
    services.launcher.setStartSucceeds(false);
    services.prompter.expect(
        kTitle,
        QStringLiteral("Could not start the Editor.  Ensure the name entered in "
                       "the Kestrane Defaults panel is correct."),
        Prompter::Ok);
    child<QPushButton>(form.get(), "cmdClnt2Edit")->click();

    // The file chooser is scripted to answer before the button is pressed.
    services.files.choose(QStringLiteral("/srv/setup.cms"));
    // The button is enabled here by hand so the click is delivered.
    child<QPushButton>(form.get(), "cmdClnt3CMOSBrowse")->setEnabled(true);
    child<QPushButton>(form.get(), "cmdClnt3CMOSBrowse")->click();
    ASSERT_EQ(services.files.requests().size(), 1u);
    EXPECT_EQ(services.files.requests()[0].title, QStringLiteral("CMOS Setup File"));
    EXPECT_EQ(services.files.requests()[0].filter, QStringLiteral("CMOS File (*.CMS)"));
    // Canonical paths make the comparison ignore separators, dot entries and links in the base
    // folder.
    EXPECT_EQ(QDir(services.files.requests()[0].initialFolder).canonicalPath(),
              QDir(systemBaseFolder() + QStringLiteral("/BIOS")).canonicalPath());
    EXPECT_EQ(child<QLineEdit>(form.get(), "txtClnt3CMOSUpdate")->text(),
              QStringLiteral("/srv/setup.cms"));
    EXPECT_TRUE(notebook->changed(Field::CmosFile));
}

// Parameter 12 is stored, and x4 is typed in the fifth slot of the first page. One step up puts
// parameter 12 in that slot and gives slot 3 the caption for index 11, so each page moves on by
// eight. The spinner stops at 2, and back on page 0 the typed x4 returns.
TEST_F(NotebookForm, ParametersPageInThreesWithTheirCaptions) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"))
        .setParameterValue(12, QStringLiteral("v12"));
    auto form = open({1});
    auto* spin = child<QSpinBox>(form.get(), "spnClnt4Parms");
    auto* value4 = child<QLineEdit>(form.get(), "txtClnt4Value4");
    QTest::keyClicks(value4, QStringLiteral("x4"));
    spin->stepUp();
    EXPECT_EQ(child<QPushButton>(form.get(), "cmdClnt4Describe3")->text(),
              QStringLiteral("Describe 1&2 ..."));
    EXPECT_EQ(value4->text(), QStringLiteral("v12"));
    spin->stepUp();
    spin->stepUp();
    EXPECT_EQ(spin->value(), 2) << "no page beyond the third";
    spin->setValue(0);
    EXPECT_EQ(value4->text(), QStringLiteral("x4")) << "the value typed on the first page is kept";
}

// ---- The scheduler tab ------------------------------------------------------------------

TEST_F(NotebookForm, SchedulerSpinnersWrapAndTheRulesEnableTheTab) {
    // Schedule values are set at the ends of their ranges where wrapping is tested: day of week 7,
    // hour 0 and minute 59. Each spinner step wraps and is written straight into the notebook's
    // record, the day with its name on the label.
    SystemRecord& r = add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    r.setScheduleUse(2);
    r.setScheduleWhen(2);
    r.setScheduleDay(1);
    r.setScheduleDayOfWeek(7);
    r.setScheduleHour(0);
    r.setScheduleMinute(59);
    r.setForcedRestart(2);
    // With this site setting at 0, overwrite-all and power off are disabled, though power off
    // stays checked.
    context->settings.setStellixEnabled(0);
    auto form = open({1});
    form->show();
    EXPECT_FALSE(child<QCheckBox>(form.get(), "chkClnt5OverwriteAll")->isEnabled());
    EXPECT_TRUE(child<QRadioButton>(form.get(), "optClnt5PowerOff")->isChecked());
    EXPECT_FALSE(child<QRadioButton>(form.get(), "optClnt5PowerOff")->isEnabled());
    EXPECT_EQ(child<QRadioButton>(form.get(), "optClnt5Next24Hours")->text(),
              QStringLiteral("Repea&t daily"));
    EXPECT_EQ(child<QRadioButton>(form.get(), "optClnt5SelectDay")->text(),
              QStringLiteral("Repeat wee&kly"));

    child<QSpinBox>(form.get(), "spnClnt5DayOfWk")->stepUp();
    EXPECT_EQ(notebook->record().ScheduleDayOfWeek(), 1);
    EXPECT_EQ(child<QLabel>(form.get(), "lblClnt5DayOfWk")->text(), weekdayName(1));
    child<QSpinBox>(form.get(), "spnClnt5Hour")->stepDown();
    EXPECT_EQ(notebook->record().ScheduleHour(), 23);
    child<QSpinBox>(form.get(), "spnClnt5Minute")->stepUp();
    EXPECT_EQ(notebook->record().ScheduleMinute(), 0);
    EXPECT_TRUE(notebook->changed(Field::ScheduleTime));

    // "Once" while repeat is chosen gives as soon as possible; the default disables the rest.
    child<QRadioButton>(form.get(), "optClnt5UseScheduleOnce")->click();
    EXPECT_TRUE(child<QRadioButton>(form.get(), "optClnt5ASAP")->isChecked());
    EXPECT_FALSE(child<QRadioButton>(form.get(), "optClnt5Repeat")->isEnabled());
    EXPECT_EQ(notebook->record().ScheduleWhen(), 0);
    // Default disables both schedule frames and sets ScheduleUse to 0, but leaves the time as last
    // set.
    child<QRadioButton>(form.get(), "optClnt5UseDefault")->click();
    EXPECT_FALSE(child<QWidget>(form.get(), "frmClnt5ClientSchedule")->isEnabled());
    EXPECT_FALSE(child<QWidget>(form.get(), "frmClnt5SchedTime")->isEnabled());
    EXPECT_EQ(notebook->record().ScheduleUse(), 0);
    EXPECT_EQ(notebook->record().ScheduleHour(), 23) << "the time is kept";
    form->hide();
}

// The two systems differ only in hour, yet with overwrite-all off every schedule difference flag
// from ForcedRestart to ScheduleMinute is set, so each system keeps its own schedule. Ticking
// overwrite-all enables the scheduler frame and clears them all, and unticking sets them again.
TEST_F(NotebookForm, SeveralSystemsKeepTheirSchedulesUnlessTheyAreToBeReplaced) {
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001")).setScheduleHour(5);
    add(2, QStringLiteral("LAB02"), QStringLiteral("00A0C9000002")).setScheduleHour(9);
    auto form = open({1, 2});
    form->show();
    auto* overwrite = child<QCheckBox>(form.get(), "chkClnt5OverwriteAll");
    EXPECT_TRUE(overwrite->isEnabled());
    EXPECT_FALSE(overwrite->isChecked());
    EXPECT_FALSE(child<QWidget>(form.get(), "frmClnt5UseScheduler")->isEnabled());
    for (int index = DiffIndex::ForcedRestart; index <= DiffIndex::ScheduleMinute; ++index)
        EXPECT_EQ(notebook->diff().flag(index), 1);
    overwrite->click();
    EXPECT_TRUE(child<QWidget>(form.get(), "frmClnt5UseScheduler")->isEnabled());
    for (int index = DiffIndex::ForcedRestart; index <= DiffIndex::ScheduleMinute; ++index)
        EXPECT_EQ(notebook->diff().flag(index), 0);
    overwrite->click();
    EXPECT_EQ(notebook->diff().flag(DiffIndex::ScheduleHour), 1);
    form->hide();
}

// The Hardware tab's Firmware line: the engine's words for how the one stored system shown
// started, "Not reported" when the engine knows nothing of it, and no line over several.
TEST_F(NotebookForm, FirmwareShowsHowTheStoredSystemStarted) {
    // The handler records each key it is asked about and answers the case's status and text;
    // system 2 is the one shown alone. Status 1 with no text shows Not reported. Several systems
    // hide both caption and value and leave the value empty.
    add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"));
    add(2, QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"));
    struct Case {
        const char* name;
        std::vector<I32> keys;
        I32 status;
        QString engineText;
        bool shown;
        QString text;
    };
    const std::vector<Case> cases = {
        {"UEFI with Secure Boot", {2}, 0, QStringLiteral("UEFI, Secure Boot on"), true,
         QStringLiteral("UEFI, Secure Boot on")},
        {"UEFI without Secure Boot", {2}, 0, QStringLiteral("UEFI, Secure Boot off"), true,
         QStringLiteral("UEFI, Secure Boot off")},
        {"BIOS", {2}, 0, QStringLiteral("BIOS"), true, QStringLiteral("BIOS")},
        {"never registered", {2}, 1, QString(), true, QStringLiteral("Not reported")},
        {"several systems", {1, 2}, 0, QStringLiteral("BIOS"), false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<I32> asked;
        // Captures the case and the list by reference; both live through the pass in which the
        // form is built.
        engine.on.GetClientFirmware = [&](I32& key, QString& text) {
            asked << key;
            text = c.engineText;
            return c.status;
        };
        auto form = open(c.keys);
        form->show();
        auto* caption = child<QLabel>(form.get(), "labClnt1Firmware");
        auto* value = child<QLabel>(form.get(), "lblClnt1Firmware");
        ASSERT_TRUE(caption && value);
        EXPECT_EQ(caption->text(), QStringLiteral("Firmware:"));
        EXPECT_EQ(!caption->isHidden(), c.shown);
        EXPECT_EQ(!value->isHidden(), c.shown);
        EXPECT_EQ(value->text(), c.text);
        if (c.shown) {
            EXPECT_EQ(asked, QList<I32>{2}) << "asked about the system shown";
        }
        form->hide();
    }
}

// ---- New and Create Copy from the site window ---------------------------------------------

const QString kNoFreeName = QStringLiteral(
    "The highest available number for your current default System name base has been used.  "
    "Either change the default System name base on the Kestrane Defaults Panel, or rename the "
    "highest numbered System(s).  Then save your changes before re-running the Scan process.");
// The question Cancel raises for a new system, even with nothing typed.
const QString kNewQuestion =
    QStringLiteral("A new System record has been Created.  Do you wish to close the System "
                   "Details Panel without saving this data?");

// Two stored systems in the site window's trees. The engine names new systems and copies
// "LAB" followed by the lowest free number of two digits up to lastNumber, and gives a system
// stored under key 0 the next key.
class NewAndCopy : public ::testing::Test, public NotebookFixture {
protected:
    // Two stored systems, 1 with a contact, are put in the site window's trees. Reads in New and
    // Copy modes get the lowest free name, or NoFreeSystemName when there is none. New gives a
    // blank record with no profile and the default adapter; Copy gives the stored record with its
    // address emptied. Other modes go to the fixture's read.
    NewAndCopy() {
        add(1, QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"))
            .setContact(QStringLiteral("Pat"));
        add(2, QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"));
        for (const auto& [key, r] : systems)
            site.systems.push_back(test::makeSystem(key, -1, r.Name(), r.Address()));
        site.attach(engine);
        engine.on.GetFullClientDetails =
            [this, read = engine.on.GetFullClientDetails](I32& key, SystemRecord& r, U8& mode,
                                                          SystemDiffRecord& d) -> I32 {
            if (mode != ClientMode::New && mode != ClientMode::Copy) return read(key, r, mode, d);
            const std::optional<QString> name = freeName();
            if (!name) return EngineCode::NoFreeSystemName;
            if (mode == ClientMode::New) {
                r = SystemRecord();
                r.setProfileIndex(NoProfile);
                r.setNetworkCard(QStringLiteral("NIC1"));
            } else {
                const auto it = systems.find(key);
                if (it == systems.end()) return 2;
                r = it->second;
                r.setAddress(QString());
            }
            r.setName(*name);
            d.clearFlags();
            return 0;
        };
        engine.on.PutFullClientDetails =
            [this, put = engine.on.PutFullClientDetails](I32& key, SystemRecord& r,
                                                         SystemDiffRecord& d) -> I32 {
            // A store under key 0 is a new system. It gets the next key after the highest, written
            // back through the reference so the caller learns it, and a row in the site. Example:
            // with keys 1 and 2 stored, it goes under 3.
            if (key != 0) return put(key, r, d);
            key = systems.rbegin()->first + 1;
            systems[key] = r;
            site.systems.push_back(test::makeSystem(key, -1, r.Name(), r.Address()));
            return 0;
        };
        // The window is built after the handlers, and the notebook is installed before the window
        // is first activated.
        window = std::make_unique<KesSite>(*context);
        installClientNotebook(*context, *window);
        window->activateFirstTime();
    }

    // Tries LAB01 up to LAB followed by lastNumber, with two digits padded with 0. Example: with
    // LAB01 and LAB02 stored and lastNumber 99 it gives LAB03; with lastNumber 2 it gives nothing.
    std::optional<QString> freeName() const {
        for (int n = 1; n <= lastNumber; ++n) {
            const QString name = QStringLiteral("LAB%1").arg(n, 2, 10, QChar(u'0'));
            if (std::none_of(systems.begin(), systems.end(),
                             [&](const auto& entry) { return entry.second.Name() == name; }))
                return name;
        }
        return std::nullopt;
    }
    // Null if the window has no action of that name.
    QAction* item(const char* name) const {
        return window->findChild<QAction*>(QString::fromLatin1(name));
    }
    TreeProbe systemsTree() const { return siteTree(window, QStringLiteral("treSiteClient")); }
    // Focuses the tree, then adds the rows of the given keys to the selection without clearing
    // rows selected earlier.
    void select(std::vector<I32> keys) {
        TreeProbe t = systemsTree();
        t->setFocus();
        for (TreeRowIterator it(t); *it; ++it)
            if (std::find(keys.begin(), keys.end(), (*it)->data(0, kRowKeyRole).toInt()) !=
                keys.end())
                (*it)->setSelected(true);
    }
    // Only top-level rows, those of level 0.
    QStringList rowNames() const {
        QStringList names;
        for (TreeRowIterator it(systemsTree()); *it; ++it)
            if ((*it)->data(0, kRowLevelRole).toInt() == 0) names << (*it)->text(0);
        return names;
    }
    // Types an address (a copy has none) and presses OK.
    static void addressAndOk(QWidget* modal) {
        auto* address = modal->findChild<QLineEdit*>(QStringLiteral("txtClnt0Address"));
        address->selectAll();
        QTest::keyClicks(address, QStringLiteral("00A0C9000009"));
        QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdClntExit")),
                          Qt::LeftButton);
    }

    // Highest number freeName() may hand out.
    int lastNumber = 99;
    test::ScriptedSite site;
    std::unique_ptr<KesSite> window;
};

// New is enabled from the start, and Copy only while exactly one system is selected, so adding
// system 2 to the selection turns Copy off.
TEST_F(NewAndCopy, CopyIsOfferedOnlyForExactlyOneSelectedSystemAndNewAlways) {
    EXPECT_TRUE(item("mnuSiteClntNew")->isEnabled());
    EXPECT_FALSE(item("mnuSiteClntCopy")->isEnabled()) << "nothing selected";
    select({1});
    EXPECT_TRUE(item("mnuSiteClntCopy")->isEnabled());
    select({1, 2});
    EXPECT_FALSE(item("mnuSiteClntCopy")->isEnabled()) << "two selected";
    EXPECT_TRUE(item("mnuSiteClntNew")->isEnabled());
}

// With only two names allowed and both taken, New and Copy each show the name base message once
// and open no notebook.
TEST_F(NewAndCopy, WithNoFreeNameTheNameBaseMessageIsShownAndNothingOpens) {
    lastNumber = 2; // LAB01 and LAB02 are taken
    select({1});
    for (const char* command : {"mnuSiteClntNew", "mnuSiteClntCopy"}) {
        SCOPED_TRACE(command);
        // Any answer left over from the previous command is dropped first.
        services.prompter.clearPendingAnswers();
        const std::size_t before = services.prompter.shown().size();
        services.prompter.expect(QStringLiteral("Kestrane - Scan Error"), kNoFreeName,
                                 Prompter::Ok);
        // A notebook that opened all the same is closed, so that the test fails, not hangs.
        bool opened = false;
        // The timer fires inside the 600 ms wait below; if a modal notebook opened anyway, it is
        // closed and counted.
        QTimer::singleShot(500, [&opened] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                opened = true;
                modal->close();
            }
        });
        item(command)->trigger();
        QTest::qWait(600);
        EXPECT_FALSE(opened);
        // Exactly one prompt was added for this command.
        EXPECT_EQ(services.prompter.shown().size(), before + 1);
        EXPECT_FALSE(context->ended);
    }
    EXPECT_EQ(engine.callCount(QStringLiteral("PutFullClientDetails")), 0);
    EXPECT_EQ(systems.size(), 2u);
}

// First a New is cancelled through two questions, storing nothing. Then a New with an address and
// OK is stored under key 0 and appears in the trees.
TEST_F(NewAndCopy, NewAsksBeforeCancelAndOkStoresItUnderKeyZeroAsBeingCreated) {
    {
        // Cancel asks at once, though nothing was typed; No keeps the notebook open.
        ModalHandler handler([this](QWidget* modal) {
            auto* name = modal->findChild<QLineEdit*>(QStringLiteral("txtClnt0Name"));
            EXPECT_EQ(name->text(), QStringLiteral("LAB03"));
            services.prompter.expect(QStringLiteral("Kestrane - Details Exit"), kNewQuestion,
                                     Prompter::No);
            auto* cancel = modal->findChild<QPushButton*>(QStringLiteral("cmdClntCancel"));
            QTest::mouseClick(cancel, Qt::LeftButton);
            EXPECT_TRUE(modal->isVisible());
            services.prompter.expect(QStringLiteral("Kestrane - Details Exit"), kNewQuestion,
                                     Prompter::Yes);
            QTest::mouseClick(cancel, Qt::LeftButton);
        });
        item("mnuSiteClntNew")->trigger();
        EXPECT_TRUE(handler.handled());
    }
    EXPECT_EQ(engine.callCount(QStringLiteral("PutFullClientDetails")), 0);
    EXPECT_EQ(services.prompter.shown().size(), 2u);

    {
        ModalHandler handler(addressAndOk);
        item("mnuSiteClntNew")->trigger();
        EXPECT_TRUE(handler.handled());
    }
    const auto puts = engine.callsOf(QStringLiteral("PutFullClientDetails"));
    ASSERT_EQ(puts.size(), 1u);
    // The log still shows key 0, though the fixture's store rewrote it to 3, because run() records
    // the arguments before the handler runs.
    EXPECT_EQ(puts[0].args.at(0).toInt(), 0);
    ASSERT_EQ(systems.size(), 3u);
    EXPECT_EQ(systems[3].Name(), QStringLiteral("LAB03"));
    // A new system is stored with status BeingCreated.
    EXPECT_EQ(systems[3].Status(), SystemStatus::BeingCreated);
    EXPECT_TRUE(rowNames().contains(QStringLiteral("LAB03"))) << "the trees were refreshed";
}

// A cancelled copy stores nothing. A stored copy of system 1 is read in Copy mode, takes the name
// LAB03 and a typed address, is stored under key 0, keeps the copied contact, and leaves system 1
// as it was.
TEST_F(NewAndCopy, CopyCancelledStoresNothingAndCopyStoredAddsOneUnderANewName) {
    select({1});
    const SystemRecord original = systems[1];
    {
        ModalHandler handler([](QWidget* modal) {
            // Nothing typed: a copy closes without a question.
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdClntCancel")),
                              Qt::LeftButton);
        });
        item("mnuSiteClntCopy")->trigger();
        EXPECT_TRUE(handler.handled());
    }
    EXPECT_EQ(engine.callCount(QStringLiteral("PutFullClientDetails")), 0);
    EXPECT_EQ(systems.size(), 2u);

    select({1});
    QString shownName;
    {
        ModalHandler handler([&shownName](QWidget* modal) {
            shownName = modal->findChild<QLineEdit*>(QStringLiteral("txtClnt0Name"))->text();
            addressAndOk(modal);
        });
        item("mnuSiteClntCopy")->trigger();
        EXPECT_TRUE(handler.handled());
    }
    EXPECT_EQ(shownName, QStringLiteral("LAB03"));
    const auto copies = engine.callsOf(QStringLiteral("GetFullClientDetails"));
    EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [](const auto& call) {
        // Argument 0 is the key and argument 2 the mode, which the scripted engine records as an
        // int.
        return call.args.at(0).toInt() == 1 && call.args.at(2).toInt() == ClientMode::Copy;
    }));
    const auto puts = engine.callsOf(QStringLiteral("PutFullClientDetails"));
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].args.at(0).toInt(), 0) << "stored as a new system";
    ASSERT_EQ(systems.size(), 3u);
    EXPECT_EQ(systems[3].Name(), QStringLiteral("LAB03"));
    EXPECT_EQ(systems[3].Contact(), QStringLiteral("Pat"));
    EXPECT_EQ(systems[1].Name(), original.Name());
    EXPECT_EQ(systems[1].Address(), original.Address());
}

// A new system and a copy have not started yet: their Firmware line is hidden and blank,
// though the copied system has a firmware text of its own.
TEST_F(NewAndCopy, FirmwareIsHiddenForANewSystemAndACopy) {
    // Answers a firmware text with status 0 for any key, so a hidden, empty line cannot come from
    // a missing answer.
    engine.on.GetClientFirmware = [](I32&, QString& text) {
        text = QStringLiteral("UEFI, Secure Boot on");
        return I32(0);
    };
    // The notebooks are filled directly, without going through the site window's menu.
    const std::vector<std::pair<const char*, std::function<bool(ClientNotebook&)>>> fills = {
        {"new", [](ClientNotebook& nb) { return nb.fillNew(); }},
        {"copy", [](ClientNotebook& nb) { return nb.fillCopy(1, SelectionSource::Systems); }},
    };
    for (const auto& [name, fill] : fills) {
        SCOPED_TRACE(name);
        ClientNotebook notebook(*context);
        ASSERT_TRUE(fill(notebook));
        KesClient form(*context, notebook);
        form.show();
        auto* caption = form.findChild<QLabel*>(QStringLiteral("labClnt1Firmware"));
        auto* value = form.findChild<QLabel*>(QStringLiteral("lblClnt1Firmware"));
        ASSERT_TRUE(caption && value);
        EXPECT_TRUE(caption->isHidden());
        EXPECT_TRUE(value->isHidden());
        EXPECT_EQ(value->text(), QString());
        form.hide();
    }
}

} // namespace
} // namespace kes
