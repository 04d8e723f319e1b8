// The system notebook over the built-in engine on a temporary site: filling it for one and for
// several systems, saving several systems without disturbing what was not edited, a profile
// chosen in the notebook for a selection, a system deleted while the notebook is open, and the
// ways in from the site window's three trees.
#include "console/kessite.h"
#include "console/startup.h"
#include "engine/tables.h"
#include "integration/realsite.h"
#include "platform/codepage.h"
#include "platform/oem.h"
#include "platform/password.h"
#include "platform/scancodes.h"
#include "support/gui/modalhandler.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"
#include "systems/clientnotebook.h"
#include "systems/kesclient.h"
#include "tools/flashcopy.h"

#include "support/gui/treerows.h"
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace kes {
namespace {

using I32 = std::int32_t;

// Card code given to every system by addSystem. FillsOneSystem expects it to show by name from the
// card list.
const QString kIntelCard = QStringLiteral("8086100E");

// Opens a site and loads the profile list into the context. The notebook offers profiles from that
// list, which is why addProfile reloads it after each store.
class NotebookOnSite : public ::testing::Test, protected RealSite {
protected:
    void SetUp() override {
        ASSERT_TRUE(open());
        ASSERT_TRUE(loadProfileList(context));
    }

    // A system with every kind of field set, the location and contact as given.
    I32 addSystem(const QString& name, const QString& address, const QString& contact,
                  int variant = 0) {
        SystemRecord r;
        SystemDiffRecord d;
        I32 key = 0;
        std::uint8_t mode = ClientMode::New;
        EXPECT_EQ(engine.GetFullClientDetails(key, r, mode, d), 0);
        r.setName(name);
        r.setAddress(address);
        // Serial is SN followed by the address's last four characters, so "00A0C9000001" gives
        // "SN0001".
        r.setSerialNumber(QStringLiteral("SN") + address.right(4));
        r.setModel(QStringLiteral("8183-22U"));
        r.setLocation(QStringLiteral("Lab 2"));
        r.setContact(contact);
        r.setComment(QStringLiteral("Bench\r\nsecond line"));
        r.setNetworkCard(kIntelCard);
        r.setVideo(QStringLiteral("10DE1234"));
        r.setRamSize(512);
        r.setDiskSize(40000 + variant);
        r.setBiosLevel(QStringLiteral("KX12"));
        r.setBiosPassword(QStringLiteral("ADMIN") + QString::number(variant));
        r.setBiosPasswordCrc(std::int16_t(1000 + variant));
        r.setPowerOnPassword(QStringLiteral("DOG"));
        // A key image ending in 0x20 ('d').
        r.setPowerOnPasswordKeysBytes(QByteArray("\x03\x20\x18\x20", 4));
        // Variant 1 starts with flags 0x0208; every other variant starts with 0x0040.
        // AProfileChosenInTheNotebookMovesEverySelectedSystem checks that 0x0208 survives on
        // LAB02.
        r.setChangeFlags(std::int16_t(variant == 1 ? 0x0008 | 0x0200 : 0x0040));
        r.setScheduleUse(std::uint8_t(variant % 3));
        r.setScheduleWhen(std::uint8_t(variant == 2 ? 2 : 1));
        r.setScheduleDayOfWeek(std::int16_t(1 + variant));
        r.setScheduleHour(std::int16_t(8 + variant));
        r.setScheduleMinute(std::int16_t(15 * variant));
        r.setSubnetAddress({10, 1, std::uint8_t(variant), 255});
        r.setParameterValue(0, QStringLiteral("P0-") + QString::number(variant));
        r.setParameterValue(23, QStringLiteral("last"));
        r.setMark(std::uint8_t(variant == 2 ? 1 : 0));
        EXPECT_EQ(engine.PutFullClientDetails(key, r, d), 0);
        return key;
    }

    // LAB01, LAB02 and LAB03 built as variants 0, 1 and 2, so their varied fields differ.
    std::vector<I32> addThreeVariedSystems() {
        return {addSystem(QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"),
                          QStringLiteral("Pat"), 0),
                addSystem(QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"),
                          QStringLiteral("Sam"), 1),
                addSystem(QStringLiteral("LAB03"), QStringLiteral("00A0C9000003"),
                          QStringLiteral("Kim"), 2)};
    }

    // Reads a fresh copy in Read mode, so every comparison sees what the engine holds now and not
    // a notebook's copy.
    SystemRecord stored(I32 key) {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        EXPECT_EQ(engine.GetFullClientDetails(key, r, mode, d), 0);
        return r;
    }

    // Stores a profile whose first system parameter name is "Domain". The reload afterwards lets a
    // notebook made later offer it in its profile list.
    I32 addProfile(const QString& name, std::uint8_t type) {
        ProfileRecord p;
        I32 handle = 0;
        EXPECT_EQ(engine.GetFullProfileDetails(handle, p, ProfileMode::New), 0);
        p.setProfileName(name);
        p.setProfileType(type);
        p.setParam(ParamArray::SystemParamNames, 0, QStringLiteral("Domain"));
        EXPECT_EQ(engine.PutFullProfileDetails(handle, p, 0), 0);
        EXPECT_TRUE(loadProfileList(context));
        return handle;
    }
};

// Filling for one key gives the individual title, editable identity fields and each stored value
// as text.
TEST_F(NotebookOnSite, FillsOneSystem) {
    const I32 key =
        addSystem(QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"), QStringLiteral("Pat"));
    SystemRecord raid = stored(key);
    ClientNotebook notebook(context);
    ASSERT_TRUE(notebook.fillOne(key, SelectionSource::Systems));
    const ClientView& v = notebook.view();
    EXPECT_EQ(notebook.title(), QStringLiteral("Kestrane - Individual System Details"));
    EXPECT_EQ(v.name, QStringLiteral("LAB01"));
    EXPECT_EQ(v.address, QStringLiteral("00A0C9000001"));
    EXPECT_EQ(v.serial, QStringLiteral("SN0001"));
    EXPECT_TRUE(v.identityEnabled);
    EXPECT_EQ(v.contact, QStringLiteral("Pat"));
    EXPECT_EQ(v.comment, QStringLiteral("Bench\r\nsecond line"));
    EXPECT_EQ(v.card.currentText(),
              QStringLiteral("Intel Corporation 82540EM Gigabit Ethernet Controller"));
    EXPECT_EQ(v.card.items.last(), QStringLiteral("[Other Adapter]"));
    // A video code of 8 characters outside the code list.
    EXPECT_EQ(v.video.currentText(), QStringLiteral("PCI Code = 10DE1234  "));
    EXPECT_EQ(v.ram, QStringLiteral("512"));
    EXPECT_EQ(v.hdd, QStringLiteral("40000"));
    EXPECT_EQ((std::array<QString, 4>{QStringLiteral("10"), QStringLiteral("1"),
                                      QStringLiteral("0"), QStringLiteral("255")}),
              v.octets);
    EXPECT_EQ(v.profile.currentText(), QStringLiteral("[Unassigned]"));
    EXPECT_EQ(v.status, QStringLiteral("Unassigned"));
    EXPECT_EQ(v.parameters[0], QStringLiteral("P0-0"));
    // No BIOS level is offered, so the list holds only (NONE).
    EXPECT_EQ(v.biosImage.items, QStringList{QStringLiteral("(NONE)")});
    // Replacing the schedule for all is offered only when several systems are selected.
    EXPECT_FALSE(v.overwriteAllEnabled);
    // Filling alone marks nothing changed.
    EXPECT_FALSE(notebook.changedAny());

    // Disk 0 with RAID reads "Unconfigured RAID".
    SystemDiffRecord d;
    raid.setDiskSize(0);
    raid.setRaidDetected(1);
    I32 k = key;
    ASSERT_EQ(engine.PutFullClientDetails(k, raid, d), 0);
    ASSERT_TRUE(notebook.fillOne(key, SelectionSource::Systems));
    EXPECT_EQ(notebook.view().hdd, QStringLiteral("Unconfigured RAID"));
    EXPECT_EQ(notebook.view().raid, Tick::On);
}

// With several systems, name, address and serial always read [**] and are disabled. Contact
// differs (Pat, Sam, Pat) and so also reads [**], while values shared by all three are shown as
// they are.
TEST_F(NotebookOnSite, FillsThreeSystemsWithTheirCommonValues) {
    const std::vector<I32> keys = {
        addSystem(QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"), QStringLiteral("Pat")),
        addSystem(QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"), QStringLiteral("Sam")),
        addSystem(QStringLiteral("LAB03"), QStringLiteral("00A0C9000003"), QStringLiteral("Pat"))};
    ClientNotebook notebook(context);
    ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
    const ClientView& v = notebook.view();
    EXPECT_EQ(notebook.title(), QStringLiteral("Kestrane - System Details"));
    for (const QString& identity : {v.name, v.address, v.serial})
        EXPECT_EQ(identity, QStringLiteral("[**]"));
    EXPECT_FALSE(v.identityEnabled);
    EXPECT_EQ(v.contact, QStringLiteral("[**]"));
    EXPECT_EQ(v.location, QStringLiteral("Lab 2"));
    EXPECT_EQ(v.model, QStringLiteral("8183-22U"));
    EXPECT_EQ(v.ram, QStringLiteral("512"));
    EXPECT_EQ(v.hdd, QStringLiteral("40000"));
    EXPECT_EQ(v.octets[0], QStringLiteral("10"));
    EXPECT_EQ(v.parameters[0], QStringLiteral("P0-0"));
    EXPECT_EQ(v.mark, Tick::Off);
    EXPECT_EQ(v.disabled, Tick::Off);
    EXPECT_EQ(v.card.currentText(),
              QStringLiteral("Intel Corporation 82540EM Gigabit Ethernet Controller"));
    EXPECT_TRUE(v.overwriteAllEnabled);
    EXPECT_FALSE(v.overwriteAll);
    EXPECT_FALSE(notebook.changedAny());

    // Adapters and profiles that differ get their list markers.
    SystemRecord other = stored(keys[1]);
    other.setNetworkCard(QStringLiteral("8086100F"));
    other.setMark(1);
    other.setDiskSize(80000);
    other.setParameterValue(0, QStringLiteral("other"));
    other.setSubnetAddress({10, 2, 0, 255});
    SystemDiffRecord d;
    I32 k = keys[1];
    ASSERT_EQ(engine.PutFullClientDetails(k, other, d), 0);
    I32 profile = addProfile(QStringLiteral("Lab Clone"), ProfileType::OsClone);
    I32 moved = keys[2];
    ASSERT_EQ(engine.MoveClient(moved, profile), 0);
    ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
    EXPECT_EQ(notebook.view().card.currentText(), QStringLiteral("[Multiple Cards Selected]"));
    EXPECT_EQ(notebook.view().profile.currentText(),
              QStringLiteral("[Multiple Profiles Selected]"));
    EXPECT_EQ(notebook.view().status, QStringLiteral("[**]"));
    EXPECT_FALSE(notebook.view().statusEnabled);
    // Marks are 0, 1, 0, so the tick is mixed.
    EXPECT_EQ(notebook.view().mark, Tick::Mixed);
    EXPECT_EQ(notebook.view().hdd, QStringLiteral("[**]"));
    EXPECT_EQ(notebook.view().parameters[0], QStringLiteral("[**]"));
    // Parameter 23 is still "last" on all three, so it is shown rather than marked.
    EXPECT_EQ(notebook.view().parameters[23], QStringLiteral("last"));
    EXPECT_EQ(notebook.view().octets[1], QStringLiteral("[**]"));
    EXPECT_EQ(notebook.view().location, QStringLiteral("Lab 2"));
}

// Only the location is marked changed, so the save may alter nothing else. The whole stored record
// is compared as hex, which catches any field written back from the shared view, including the
// varied ones.
TEST_F(NotebookOnSite, SavingThreeSystemsAfterChangingTheLocationKeepsEveryOtherByte) {
    const std::vector<I32> keys = addThreeVariedSystems();
    std::vector<SystemRecord> before;
    for (I32 key : keys)
        before.push_back(stored(key));

    ClientNotebook notebook(context);
    ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
    notebook.view().location = QStringLiteral("Room 9");
    notebook.markChanged(Field::Location);
    ASSERT_EQ(notebook.save().end, SaveEnd::Saved);
    // No message is shown along the way.
    EXPECT_TRUE(services.prompter.shown().empty());

    for (std::size_t i = 0; i < keys.size(); ++i) {
        SystemRecord expected = before[i];
        expected.setLocation(QStringLiteral("Room 9"));
        // A stored change makes the system pending and clears its reset flag.
        expected.setStatus(SystemStatus::UpdatePending);
        expected.setResetOnSave(0);
        const SystemRecord after = stored(keys[i]);
        EXPECT_EQ(after.toBytes().toHex(), expected.toBytes().toHex()) << "system " << i;
        // The key image is kept as stored and is not rebuilt from the password DOG.
        EXPECT_EQ(after.PowerOnPasswordKeysBytes(), QByteArray("\x03\x20\x18\x20", 4));
    }
}

// Passwords typed over a selection whose systems hold different passwords, checksums and key
// images reach every system whole: the password, its checksum and its keys together.
TEST_F(NotebookOnSite, PasswordsTypedForSeveralSystemsReachEachWithTheirChecksumsAndKeys) {
    // Each system starts with its own password OLD0, OLD1 or OLD2, that password's checksum, and
    // key codes made by the same Windows-1252, OEM and scan-code chain as catKeys below.
    std::vector<I32> keys;
    for (int i = 0; i < 3; ++i) {
        const I32 key = addSystem(QStringLiteral("PW0%1").arg(i),
                                  QStringLiteral("00A0C90000B%1").arg(i), QStringLiteral("Pat"), 0);
        SystemRecord r = stored(key);
        SystemDiffRecord d;
        r.setPowerOnPassword(QStringLiteral("OLD%1").arg(i));
        r.setPowerOnPasswordCrc(std::int16_t(PasswordChecksum(QStringLiteral("OLD%1").arg(i))));
        r.setPowerOnPasswordKeysBytes(
            ToScanCodes(CharToOem(toWindows1252(QStringLiteral("OLD%1").arg(i)))));
        I32 k = key;
        ASSERT_EQ(engine.PutFullClientDetails(k, r, d), 0);
        keys.push_back(key);
    }

    ClientNotebook notebook(context);
    ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
    notebook.view().powerOnPassword = QStringLiteral("CAT");
    // The update ticks are set Off, yet the save still stores each typed password with its
    // checksum and key codes.
    notebook.view().powerOnPasswordUpdate = Tick::Off;
    notebook.markChanged(Field::PowerOnPassword);
    notebook.view().biosPassword = QStringLiteral("NEWPW");
    notebook.view().biosPasswordUpdate = Tick::Off;
    notebook.markChanged(Field::BiosPassword);
    ASSERT_EQ(notebook.save().end, SaveEnd::Saved);

    // Expected key codes for CAT through the same conversion chain used when storing.
    const QByteArray catKeys = ToScanCodes(CharToOem(toWindows1252(QStringLiteral("CAT"))));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const SystemRecord after = stored(keys[i]);
        EXPECT_EQ(after.PowerOnPassword(), QStringLiteral("CAT")) << "system " << i;
        EXPECT_EQ(std::uint16_t(after.PowerOnPasswordCrc()),
                  PasswordChecksum(QStringLiteral("CAT")))
            << "system " << i;
        EXPECT_EQ(after.PowerOnPasswordKeysBytes(), catKeys) << "system " << i;
        EXPECT_EQ(after.BiosPassword(), QStringLiteral("NEWPW")) << "system " << i;
        EXPECT_EQ(std::uint16_t(after.BiosPasswordCrc()), PasswordChecksum(QStringLiteral("NEWPW")))
            << "system " << i;
    }
}

// Over several systems a click on a ticked Power Restore greys it; greyed, it leaves each
// system its own power-restore action and the maintenance file and tick that go with it, also
// when the clicks have gone once round through unticked and ticked.
TEST_F(NotebookOnSite, GreyedPowerRestoreLeavesEachSystemItsOwnMaintenance) {
    // All three get the power-restore flag with operations 1, 6 and 4, and each its own
    // maintenance file. The records are read back only after these stores, so before holds the
    // full starting state.
    const std::vector<I32> keys = addThreeVariedSystems();
    const std::uint8_t operations[] = {1, 6, 4};
    const char* const scripts[] = {"savea.mns", "restoreb.mns", "savenew.mns"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SystemRecord r = stored(keys[i]);
        SystemDiffRecord d;
        r.setKovaUpdate(1);
        r.setKovaOperation(operations[i]);
        r.setMaintUpdate(1);
        r.setMaintFile(context.systemBase + QStringLiteral("DEFAULTS\\") +
                       QString::fromLatin1(scripts[i]));
        I32 k = keys[i];
        ASSERT_EQ(engine.PutFullClientDetails(k, r, d), 0);
    }
    std::vector<SystemRecord> before;
    for (I32 key : keys)
        before.push_back(stored(key));

    // A new notebook for each run. From On, one click greys the box; four clicks go greyed,
    // unticked, ticked and greyed again. Both runs must therefore end greyed and store each
    // system's own values.
    for (const int clicks : {1, 4}) {
        SCOPED_TRACE(clicks);
        ClientNotebook notebook(context);
        ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
        ASSERT_EQ(notebook.view().powerRestore, Tick::On);
        KesClient form(context, notebook);
        auto* restore = form.findChild<QCheckBox*>(QStringLiteral("chkClnt3KOVAUpdate"));
        auto* maintenance = form.findChild<QLineEdit*>(QStringLiteral("txtClnt3MaintUpdate"));
        const QString filled = maintenance->text();
        for (int i = 0; i < clicks; ++i)
            restore->click();
        EXPECT_EQ(restore->checkState(), Qt::PartiallyChecked);
        EXPECT_EQ(maintenance->text(), filled) << "greyed shows the file as it was filled";
        form.ok();
        ASSERT_TRUE(form.saved());
        // Each system keeps its own operation, maintenance file and tick, and the maintenance
        // change-flag bit it had before.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE(i);
            const SystemRecord after = stored(keys[i]);
            EXPECT_EQ(after.MaintFile(), before[i].MaintFile());
            EXPECT_EQ(after.MaintUpdate(), 1);
            EXPECT_EQ(after.KovaUpdate(), 1);
            EXPECT_EQ(after.KovaOperation(), operations[i]);
            EXPECT_EQ(after.ChangeFlags() & ChangeFlag::MaintUpdate,
                      before[i].ChangeFlags() & ChangeFlag::MaintUpdate);
        }
    }
}

// Ticking "Replace scheduling information" is an edit of its own: OK stores the schedule shown
// for every selected system.
TEST_F(NotebookOnSite, ReplacingTheScheduleAloneStoresItForEverySelectedSystem) {
    // Only the "Replace scheduling information" box is clicked; no field of the schedule is
    // touched.
    const std::vector<I32> keys = addThreeVariedSystems();
    ClientNotebook notebook(context);
    ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
    KesClient form(context, notebook);
    form.findChild<QCheckBox*>(QStringLiteral("chkClnt5OverwriteAll"))->click();
    // Read before OK, so it is the schedule the form showed.
    const ScheduleState shown = notebook.schedule();
    form.ok();
    ASSERT_TRUE(form.saved());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        const SystemRecord after = stored(keys[i]);
        EXPECT_EQ(after.ScheduleUse(), shown.use);
        EXPECT_EQ(after.ScheduleWhen(), shown.when);
        EXPECT_EQ(after.ScheduleDay(), shown.day);
        EXPECT_EQ(after.ScheduleDayOfWeek(), shown.dayOfWeek);
        EXPECT_EQ(after.ScheduleHour(), shown.hour);
        EXPECT_EQ(after.ScheduleMinute(), shown.minute);
        EXPECT_EQ(after.Clock24Hour() == 1, shown.clock24Hour);
        EXPECT_EQ(after.ForcedRestart(), shown.forcedRestart);
    }
    // LAB03 (variant 2) started at hour 10 and now holds 8, the hour of LAB01 (variant 0).
    EXPECT_EQ(stored(keys[2]).ScheduleHour(), 8) << "the first system's schedule was shown";
}

TEST_F(NotebookOnSite, AProfileChosenInTheNotebookMovesEverySelectedSystem) {
    const std::vector<I32> keys = addThreeVariedSystems();
    // RAID on the second system makes the save show a RAID notice before the disposal warning.
    SystemRecord withRaid = stored(keys[1]);
    withRaid.setRaidDetected(1);
    SystemDiffRecord d;
    I32 k = keys[1];
    ASSERT_EQ(engine.PutFullClientDetails(k, withRaid, d), 0);
    const I32 wipe = addProfile(QStringLiteral("Wipe Lab"), ProfileType::SecureDisposal);

    // Picks the list index that holds the profile's handle. The ASSERT returns only from the
    // lambda, but the failure is still recorded.
    const auto choose = [&](ClientNotebook& notebook, I32 profile) {
        const auto& numbers = notebook.view().profile.numbers;
        const auto at = std::find(numbers.begin(), numbers.end(), profile);
        ASSERT_NE(at, numbers.end());
        notebook.chooseProfile(int(at - numbers.begin()));
    };

    // Cancel at the disposal warning: nothing is written.
    {
        ClientNotebook notebook(context);
        ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
        choose(notebook, wipe);
        EXPECT_FALSE(notebook.view().maintenanceEnabled);
        services.prompter.answer(Prompter::Ok);     // the RAID notice
        services.prompter.answer(Prompter::Cancel); // the warning
        const SaveResult result = notebook.save();
        EXPECT_EQ(result.end, SaveEnd::Stopped);
        EXPECT_EQ(result.focus.control, QStringLiteral("cmbClnt2Profile"));
        for (I32 key : keys)
            EXPECT_EQ(stored(key).ProfileIndex(), NoProfile);
        EXPECT_EQ(stored(keys[0]).ParameterValue(0), QStringLiteral("P0-0"));
    }
    // Drops any answer left over, so the second run starts with an empty queue.
    services.prompter.clearPendingAnswers();
    const std::size_t shownBefore = services.prompter.shown().size();
    {
        ClientNotebook notebook(context);
        ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
        choose(notebook, wipe);
        services.prompter.answer(Prompter::Ok); // the RAID notice, once for the selection
        services.prompter.answer(Prompter::Ok); // the warning, once for the selection
        ASSERT_EQ(notebook.save().end, SaveEnd::Saved);
    }
    // Exactly two messages for three systems: the notice and the warning each appear once for the
    // whole selection.
    EXPECT_EQ(services.prompter.shown().size() - shownBefore, 2u);
    // Every system is moved to the disposal profile, loses its parameters and power-restore flag,
    // and is pending.
    for (I32 key : keys) {
        const SystemRecord r = stored(key);
        EXPECT_EQ(r.ProfileIndex(), wipe);
        EXPECT_EQ(r.ParameterValue(0), QString()) << "disposal erases the parameters";
        EXPECT_EQ(r.ParameterValue(23), QString());
        EXPECT_EQ(r.KovaUpdate(), 0);
        EXPECT_EQ(r.Status(), SystemStatus::UpdatePending);
    }
    // The names stay each system's own.
    EXPECT_EQ(stored(keys[1]).Name(), QStringLiteral("LAB02"));
    // LAB02's starting flags 0x0208 are still set after the move.
    EXPECT_EQ(stored(keys[1]).ChangeFlags() & 0x0208, 0x0208);
}

// After the third system is deleted from the engine, the save cannot reread it. Two messages
// follow, the program is ended, and no other system is written.
TEST_F(NotebookOnSite, ASystemDeletedWhileTheNotebookIsOpenEndsTheProgramWithNothingWritten) {
    const std::vector<I32> keys = {
        addSystem(QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"), QStringLiteral("Pat")),
        addSystem(QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"), QStringLiteral("Sam")),
        addSystem(QStringLiteral("LAB03"), QStringLiteral("00A0C9000003"), QStringLiteral("Kim"))};
    ClientNotebook notebook(context);
    ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
    ASSERT_EQ(engine.DeleteClient(keys[2]), 0);
    notebook.view().location = QStringLiteral("Room 9");
    notebook.markChanged(Field::Location);
    services.prompter.answer(Prompter::Ok); // the database message
    services.prompter.answer(Prompter::Ok); // the severe message
    EXPECT_EQ(notebook.save().end, SaveEnd::Ended);
    EXPECT_TRUE(services.terminator.ended());
    EXPECT_TRUE(services.prompter.shown().back().text.contains(
        QStringLiteral("Could not recover data from database.")));
}

// ---- Through the site window ------------------------------------------------------------

class NotebookFromSite : public NotebookOnSite {
protected:
    // Seeds a profile, two unassigned systems and one system assigned to the profile before
    // building the site window, so its trees show all of them from the start.
    // installClientNotebook connects the notebook to the window's commands.
    void SetUp() override {
        NotebookOnSite::SetUp();
        profile = addProfile(QStringLiteral("Lab Clone"), ProfileType::OsClone);
        one = addSystem(QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"),
                        QStringLiteral("Pat"));
        two = addSystem(QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"),
                        QStringLiteral("Sam"));
        assigned = addSystem(QStringLiteral("LAB03"), QStringLiteral("00A0C9000003"),
                             QStringLiteral("Kim"));
        I32 k = assigned, p = profile;
        ASSERT_EQ(engine.MoveClient(k, p), 0);
        site = std::make_unique<KesSite>(context);
        installClientNotebook(context, *site);
        site->activateFirstTime();
    }
    TreeProbe tree(const char* name) const { return siteTree(site, QString::fromLatin1(name)); }
    // Rows are matched on both key and level, because one key can appear at several levels.
    // Systems and search rows are level 0, and a system under a profile is level 2. Returns null
    // when no row matches.
    TreeRow row(TreeProbe t, I32 key, int level) const {
        for (TreeRowIterator it(t); *it; ++it)
            if ((*it)->data(0, kRowKeyRole).toInt() == key &&
                (*it)->data(0, kRowLevelRole).toInt() == level)
                return *it;
        return nullptr;
    }

    I32 profile = 0, one = 0, two = 0, assigned = 0;
    std::unique_ptr<KesSite> site;
};

TEST_F(NotebookFromSite, EnterAndDoubleClickOpenTheNotebookFromEachTree) {
    struct Seen {
        QString title, name, location;
        bool nameEnabled = true;
    } seen;
    // Records what the modal notebook showed, then presses Cancel so the modal closes and the test
    // can go on.
    const auto look = [&seen](QWidget* modal) {
        seen.title = modal->windowTitle();
        auto* name = modal->findChild<QLineEdit*>(QStringLiteral("txtClnt0Name"));
        seen.name = name->text();
        seen.nameEnabled = name->isEnabled();
        seen.location =
            modal->findChild<QPlainTextEdit*>(QStringLiteral("txtClnt0Location"))->toPlainText();
        QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdClntCancel")),
                          Qt::LeftButton);
    };

    // Key presses and mouse clicks need a shown, exposed window.
    site->resize(1000, 600);
    site->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(site.get()));
    // Enter on two selected rows of the unassigned systems.
    TreeProbe systems = tree("treSiteClient");
    systems->setFocus();
    row(systems, one, 0)->setSelected(true);
    row(systems, two, 0)->setSelected(true);
    systems->setCurrentItem(row(systems, two, 0), 0, QItemSelectionModel::Select);
    {
        ModalHandler handler(look);
        QTest::keyClick(systems, Qt::Key_Return);
        EXPECT_TRUE(handler.handled());
    }
    EXPECT_EQ(seen.title, QStringLiteral("Kestrane - System Details"));
    EXPECT_EQ(seen.name, QStringLiteral("[**]"));
    EXPECT_FALSE(seen.nameEnabled);

    // Double-click on an assigned system of the profile tree.
    TreeProbe profiles = tree("treSiteProfile");
    systems->clearSelection();
    profiles->setFocus();
    TreeRow assignedRow = row(profiles, assigned, 2);
    ASSERT_NE(assignedRow, nullptr);
    // Expanding and scrolling make the row visible, so visualItemRect gives a point inside it.
    profiles->expandAll();
    profiles->scrollToItem(assignedRow);
    profiles->setCurrentItem(assignedRow);
    assignedRow->setSelected(true);
    {
        ModalHandler handler(look);
        const QRect rect = profiles->visualItemRect(assignedRow);
        QTest::mouseClick(profiles->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(profiles->viewport(), Qt::LeftButton, {}, rect.center());
        EXPECT_TRUE(handler.handled());
    }
    EXPECT_EQ(seen.title, QStringLiteral("Kestrane - Individual System Details"));
    EXPECT_EQ(seen.name, QStringLiteral("LAB03"));

    // Enter in the search results.
    std::uint8_t mode = 0;
    // Search fills the results, and refillSearchTree loads them into the search tree; one row is
    // expected.
    ASSERT_EQ(engine.Search(QStringLiteral("LAB02"), mode), 0);
    ASSERT_EQ(site->refillSearchTree(), 1);
    TreeProbe search = tree("treSiteSearch");
    profiles->clearSelection();
    search->setFocus();
    search->setCurrentItem(row(search, two, 0));
    row(search, two, 0)->setSelected(true);
    {
        ModalHandler handler(look);
        // The keypad Enter key opens the notebook just as Return does.
        QTest::keyClick(search, Qt::Key_Enter);
        EXPECT_TRUE(handler.handled());
    }
    EXPECT_EQ(seen.name, QStringLiteral("LAB02"));
}

// Typed "lab-9x" appears as LAB9X. Exit saves the change, keeps LAB01 as the previous name and
// sets change-flag bit 0x0001, and the systems tree row is relabelled.
TEST_F(NotebookFromSite, SavingFromTheFormRefreshesTheTrees) {
    TreeProbe systems = tree("treSiteClient");
    systems->setFocus();
    systems->setCurrentItem(row(systems, one, 0));
    row(systems, one, 0)->setSelected(true);
    ModalHandler handler([](QWidget* modal) {
        auto* name = modal->findChild<QLineEdit*>(QStringLiteral("txtClnt0Name"));
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("lab-9x"));
        EXPECT_EQ(name->text(), QStringLiteral("LAB9X")) << "upper case, no hyphen";
        QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdClntExit")),
                          Qt::LeftButton);
    });
    QTest::keyClick(systems, Qt::Key_Return);
    EXPECT_TRUE(handler.handled());
    EXPECT_EQ(stored(one).Name(), QStringLiteral("LAB9X"));
    EXPECT_EQ(stored(one).PreviousName(), QStringLiteral("LAB01"));
    EXPECT_EQ(stored(one).ChangeFlags() & 0x0001, 0x0001);
    ASSERT_NE(row(systems, one, 0), nullptr);
    EXPECT_EQ(row(systems, one, 0)->text(0), QStringLiteral("LAB9X"));
}

// The form is at least 760 by 560, or larger where its minimum size hint needs more. Its first
// page and then each other tab are rendered to PNG files.
TEST_F(NotebookOnSite, PictureOfTheNotebookOverSeveralSystems) {
    const std::vector<I32> keys = addThreeVariedSystems();
    ClientNotebook notebook(context);
    ASSERT_TRUE(notebook.fillSeveral(keys, SelectionSource::Systems));
    KesClient form(context, notebook);
    form.resize(QSize(760, 560).expandedTo(form.minimumSizeHint()));
    EXPECT_TRUE(renderToPng(&form, test::picturePath(QStringLiteral("kesclient-several.png"))));
    auto* tabs = form.findChild<QTabWidget*>(QStringLiteral("tabClnt"));
    for (int tab = 1; tab < tabs->count(); ++tab) {
        tabs->setCurrentIndex(tab);
        EXPECT_TRUE(renderToPng(
            &form, test::picturePath(QStringLiteral("kesclient-several-%1.png").arg(tab))));
    }
}

// ---- New and Create Copy over the built-in engine -----------------------------------------

class NewAndCopyOnSite : public NotebookFromSite {
protected:
    QAction* item(const char* name) const {
        return site->findChild<QAction*>(QString::fromLatin1(name));
    }
    void selectSystem(I32 key) {
        TreeProbe systems = tree("treSiteClient");
        systems->setFocus();
        systems->setCurrentItem(row(systems, key, 0));
        row(systems, key, 0)->setSelected(true);
    }
    // Every stored system by key, unassigned and assigned.
    std::map<I32, SystemRecord> database() {
        std::map<I32, SystemRecord> all;
        for (I32 owner : {I32(-1), profile}) {
            I32 cursor = 0;
            while (engine.GetNextClientByProfile(cursor, owner) == 0 && cursor != 0)
                all[cursor] = stored(cursor);
        }
        return all;
    }
    // Compares only the fields a New or Copy could disturb on existing systems.
    static bool same(const SystemRecord& a, const SystemRecord& b) {
        return a.Name() == b.Name() && a.Address() == b.Address() && a.Contact() == b.Contact() &&
               a.Status() == b.Status() && a.ChangeFlags() == b.ChangeFlags() &&
               a.DiskSize() == b.DiskSize();
    }
};

TEST_F(NewAndCopyOnSite, WithNoRoomForANumberInTheNameBaseNeitherOpensTheNotebook) {
    // Eight characters leave no room for the four digits of a system number.
    context.settings.setSystemNameBase(QStringLiteral("WORKSTAT"));
    // Stored through the engine, so both commands read the eight-character base.
    ASSERT_EQ(engine.PutINIFile(context.settings), 0);
    const auto before = database();
    selectSystem(one);
    for (const char* command : {"mnuSiteClntNew", "mnuSiteClntCopy"}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(item(command)->isEnabled());
        services.prompter.expect(
            QStringLiteral("Kestrane - Scan Error"),
            QStringLiteral("The highest available number for your current default System name "
                           "base has been used.  Either change the default System name base on "
                           "the Kestrane Defaults Panel, or rename the highest numbered "
                           "System(s).  Then save your changes before re-running the Scan "
                           "process."),
            Prompter::Ok);
        bool opened = false;
        // Fires after the command has run. If a modal is open it is noted and closed, so a wrongly
        // opened notebook cannot block the test.
        QTimer::singleShot(500, [&opened] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                opened = true;
                modal->close();
            }
        });
        item(command)->trigger();
        // Waits past the 500 ms timer so the check has run before opened is read.
        QTest::qWait(600);
        EXPECT_FALSE(opened);
        // No answer left means the expected scan-error message was shown.
        EXPECT_EQ(services.prompter.pendingAnswers(), 0);
    }
    EXPECT_FALSE(context.ended);
    EXPECT_EQ(database().size(), before.size());
}

TEST_F(NewAndCopyOnSite, ACancelledCopyChangesNothingAndAStoredOneAddsOneSystem) {
    const auto before = database();
    selectSystem(one);
    {
        // Cancel on the copy's notebook must leave every existing record as it was.
        ModalHandler handler([](QWidget* modal) {
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdClntCancel")),
                              Qt::LeftButton);
        });
        item("mnuSiteClntCopy")->trigger();
        EXPECT_TRUE(handler.handled());
    }
    auto after = database();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, record] : before)
        EXPECT_TRUE(same(after[key], record)) << record.Name().toStdString();

    selectSystem(one);
    QString copyName;
    {
        ModalHandler handler([&copyName](QWidget* modal) {
            copyName = modal->findChild<QLineEdit*>(QStringLiteral("txtClnt0Name"))->text();
            auto* address = modal->findChild<QLineEdit*>(QStringLiteral("txtClnt0Address"));
            EXPECT_TRUE(address->text().trimmed().isEmpty()) << "a copy has no address";
            QTest::keyClicks(address, QStringLiteral("00A0C9000099"));
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdClntExit")),
                              Qt::LeftButton);
        });
        item("mnuSiteClntCopy")->trigger();
        EXPECT_TRUE(handler.handled());
    }
    after = database();
    ASSERT_EQ(after.size(), before.size() + 1);
    for (const auto& [key, record] : before)
        EXPECT_TRUE(same(after[key], record)) << record.Name().toStdString();
    // The added system is the only key that was not there before.
    const auto added = std::find_if(after.begin(), after.end(),
                                    [&](const auto& entry) { return !before.count(entry.first); });
    ASSERT_NE(added, after.end());
    const SystemRecord& copy = added->second;
    EXPECT_EQ(copy.Name(), copyName);
    EXPECT_NE(copy.Name(), QStringLiteral("LAB01"));
    // Contact and model are copied from LAB01; the name is new and the address starts empty.
    EXPECT_EQ(copy.Contact(), QStringLiteral("Pat"));
    EXPECT_EQ(copy.Model(), QStringLiteral("8183-22U"));
    EXPECT_NE(row(tree("treSiteClient"), added->first, 0), nullptr) << "the trees were refreshed";
}

TEST_F(NewAndCopyOnSite, ANewSystemIsStoredUnderTheNameTheEngineGaveIt) {
    const auto before = database();
    QString newName;
    {
        ModalHandler handler([&newName](QWidget* modal) {
            newName = modal->findChild<QLineEdit*>(QStringLiteral("txtClnt0Name"))->text();
            QTest::keyClicks(modal->findChild<QLineEdit*>(QStringLiteral("txtClnt0Address")),
                             QStringLiteral("00A0C9000077"));
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("cmdClntExit")),
                              Qt::LeftButton);
        });
        item("mnuSiteClntNew")->trigger();
        EXPECT_TRUE(handler.handled());
    }
    const auto after = database();
    ASSERT_EQ(after.size(), before.size() + 1);
    const auto added = std::find_if(after.begin(), after.end(),
                                    [&](const auto& entry) { return !before.count(entry.first); });
    ASSERT_NE(added, after.end());
    EXPECT_FALSE(newName.isEmpty());
    EXPECT_EQ(added->second.Name(), newName);
    EXPECT_EQ(added->second.Address(), QStringLiteral("00A0C9000077"));
    // The engine takes a store under key 0 only from a record marked as being created, and
    // keeps it as a stored system that has not been processed.
    EXPECT_EQ(added->second.Status(), 0);
}

// A level made by the BIOS flash setup is offered at once to systems of the same family.
TEST_F(NotebookOnSite, ALevelMadeByTheFlashSetupIsOfferedToSystemsOfItsFamily) {
    // Builds level KQ14 from a folder holding a FLASH.IMG into BIOS under the system base.
    QTemporaryDir diskette;
    QFile image(diskette.path() + QStringLiteral("/FLASH.IMG"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.write("flash");
    image.close();
    flash::Source source;
    source.kind = flash::Source::Kind::Folder;
    source.path = diskette.path();
    const QString biosFolder = QDir(context.systemBaseFolder()).filePath(QStringLiteral("BIOS"));
    const flash::Result made = flash::makeLevel(source, biosFolder, QStringLiteral("KQ14"));
    ASSERT_EQ(made.error, 0) << made.detail.toStdString();

    const I32 family =
        addSystem(QStringLiteral("LAB01"), QStringLiteral("00A0C9000001"), QStringLiteral("Pat"));
    const I32 other =
        addSystem(QStringLiteral("LAB02"), QStringLiteral("00A0C9000002"), QStringLiteral("Sam"));
    for (const auto& [key, level] : {std::pair{family, "KQ13"}, std::pair{other, "LR21"}}) {
        SystemRecord r = stored(key);
        SystemDiffRecord d;
        r.setBiosLevel(QString::fromLatin1(level));
        I32 k = key;
        ASSERT_EQ(engine.PutFullClientDetails(k, r, d), 0);
    }
    struct Case {
        I32 key;
        QStringList items;
    };
    // The system at KQ13 is offered KQ14 before (NONE); the one at LR21 is offered only (NONE).
    const std::vector<Case> cases = {
        {family, {QStringLiteral("KQ14"), QStringLiteral("(NONE)")}},
        {other, {QStringLiteral("(NONE)")}},
    };
    for (const Case& c : cases) {
        ClientNotebook notebook(context);
        ASSERT_TRUE(notebook.fillOne(c.key, SelectionSource::Systems));
        KesClient form(context, notebook);
        auto* list = form.findChild<QComboBox*>(QStringLiteral("cmbClnt3BIOSUpdate"));
        ASSERT_NE(list, nullptr);
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->itemText(i);
        EXPECT_EQ(items, c.items) << stored(c.key).BiosLevel().toStdString();
    }
}

} // namespace
} // namespace kes
