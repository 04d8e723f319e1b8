// What assigning a profile writes into a system, the mismatch lines and the profile look-up,
// without any widget.
#include "console/assignment.h"
#include "engine/tables.h"

#include <gtest/gtest.h>

namespace kes {
namespace {

TEST(ApplyProfileSettings, PowerRestoreOnOrOffAndTheFlagsOfEveryTouchedField) {
    // Each branch starts from the opposite of what it expects: no MaintUpdate bit and KovaUpdate 0
    // when power restore is on, the bit and 1 when it is off. So every expectation proves the call
    // wrote the field rather than kept it.
    for (const bool powerRestore : {true, false}) {
        SCOPED_TRACE(powerRestore);
        SystemRecord record;
        SystemDiffRecord diff;
        record.setChangeFlags(powerRestore ? ChangeFlag::Name
                                           : ChangeFlag::Name | ChangeFlag::MaintUpdate);
        record.setKovaUpdate(powerRestore ? 0 : 1);
        record.setMaintFile(QStringLiteral("old.mns"));
        record.setResetOnSave(1);
        // Every diff flag and every change-flag bit starts set, so the checks below show exactly
        // which ones the call clears.
        for (int i = 0; i < SystemDiffRecord::FlagCount; ++i)
            diff.setFlag(i, true);
        diff.setChangeFlagsDiff(0xFFFF);
        // The last argument is false, so no parameter is erased; the erasing test below passes
        // true.
        applyProfileSettingsTo(record, diff, QStringLiteral("\\\\Srv\\KST\\"), powerRestore, false);
        EXPECT_EQ(record.KovaUpdate(), powerRestore ? 1 : 0);
        EXPECT_EQ(record.KovaOperation(), powerRestore ? 1 : 0);
        EXPECT_EQ(record.MaintUpdate(), powerRestore ? 1 : 0);
        EXPECT_EQ(record.MaintFile(),
                  powerRestore ? QStringLiteral("\\\\Srv\\KST\\DEFAULTS\\savea.mns") : QString());
        // Only the MaintUpdate bit follows powerRestore; the Name bit set at the start must
        // survive either way.
        EXPECT_EQ(record.ChangeFlags() & ChangeFlag::MaintUpdate,
                  powerRestore ? ChangeFlag::MaintUpdate : 0);
        EXPECT_EQ(record.ChangeFlags() & ChangeFlag::Name, ChangeFlag::Name) << "other bits kept";
        EXPECT_EQ(record.ResetOnSave(), 0);
        // These raw diff indexes are cleared in both branches.
        for (int index : {11, 28, 51, 112, 113})
            EXPECT_EQ(diff.flag(index), 0) << index;
        // Worked: 0xFFFF with only the MaintUpdate bit cleared, whichever way powerRestore goes.
        EXPECT_EQ(diff.changeFlagsDiff(), 0xFFFF & ~ChangeFlag::MaintUpdate);
        EXPECT_EQ(diff.flag(DiffIndex::parameterValue(0)), 1) << "parameters left alone";
        EXPECT_EQ(diff.flag(DiffIndex::Address), 1);
    }
}

TEST(ApplyProfileSettings, TheBackupScriptLiesInTheSystemBaseAsTheEngineSpeltIt) {
    struct Case {
        const char* base;
        const char* maintFile; // what the record holds afterwards
    };
    // The script path joins the base with exactly one separator, whether or not the base ends in
    // one. It uses the base's own separator: backslashes for a share path, forward slashes for a
    // local one.
    const Case cases[] = {
        {"\\\\Srv\\Kst\\", "\\\\Srv\\Kst\\DEFAULTS\\savea.mns"},
        {"\\\\Srv\\Kst", "\\\\Srv\\Kst\\DEFAULTS\\savea.mns"},
        {"/data/Sites/Main/KST/", "/data/Sites/Main/KST/DEFAULTS/savea.mns"},
        {"/data/Sites/Main/KST", "/data/Sites/Main/KST/DEFAULTS/savea.mns"},
        // No known system base: a relative path would point nowhere, so the old one stays.
        {"", "\\\\Old\\Kst\\DEFAULTS\\restoreb.mns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        SystemRecord record;
        SystemDiffRecord diff;
        record.setMaintFile(QStringLiteral("\\\\Old\\Kst\\DEFAULTS\\restoreb.mns"));
        applyProfileSettingsTo(record, diff, QString::fromLatin1(c.base), true, false);
        EXPECT_EQ(record.MaintFile(), QString::fromLatin1(c.maintFile));
        // Even when the old file is kept for an empty base, both update fields are still set to 1.
        EXPECT_EQ(record.MaintUpdate(), 1);
        EXPECT_EQ(record.KovaUpdate(), 1);
    }
}

TEST(ApplyProfileSettings, ErasingEmptiesEveryParameterAndItsFlag) {
    SystemRecord record;
    SystemDiffRecord diff;
    // Every parameter gets a value and its flag set, so the erase must clear all of them.
    for (int i = 0; i < SystemRecord::ParameterCount; ++i) {
        record.setParameterValue(i, QStringLiteral("p%1").arg(i));
        diff.setFlag(DiffIndex::parameterValue(i), true);
    }
    diff.setFlag(DiffIndex::parameterValue(23) + 1, true); // the field after the last one
    applyProfileSettingsTo(record, diff, QStringLiteral("\\\\S\\K"), false, true);
    for (int i = 0; i < SystemRecord::ParameterCount; ++i) {
        EXPECT_TRUE(record.ParameterValue(i).isEmpty()) << i;
        // Flags are read here by raw index, one per parameter, and each must be cleared along with
        // its value.
        EXPECT_EQ(diff.flag(67 + i), 0) << i;
    }
    // The flag at raw index 91 must still be set after erasing.
    EXPECT_EQ(diff.flag(91), 1);
}

TEST(Mismatch, LinesInTableOrderWithTheirNumbersAndNames) {
    SystemRecord system;
    ProfileRecord profile;
    profile.setRequiredAdapter(QString());
    profile.setRequiredVideo(QString());
    // The network tables are parallel lists: a code, and at the same position the description
    // shown in its mismatch line.
    CodeTables codes;
    codes.networkCodes = {QStringLiteral("N1")};
    codes.networkDescriptions = {QStringLiteral("Fast Card")};
    system.setRamSize(128);
    system.setDiskSize(500);
    system.setNetworkCard(QStringLiteral("N1"));
    system.setVideo(QStringLiteral("V9"));
    profile.setMinRamMB(256);
    profile.setMinDiskMB(1000);
    profile.setRequiredAdapter(QStringLiteral("N2"));
    profile.setRequiredVideo(QStringLiteral("V1"));
    // The order is RAM, disk, video, network. RAM and disk show the system's numbers with units,
    // video shows its raw code, and the network line shows the description of code N1 instead of
    // the code.
    EXPECT_EQ(mismatchLines(system, profile, codes),
              (QStringList{QStringLiteral("Insufficient RAM: 128 MB"),
                           QStringLiteral("Insufficient Hard Disk capacity: 500 Million Bytes"),
                           QStringLiteral("Incompatible Video: V9"),
                           QStringLiteral("Incompatible Network Card: Fast Card")}));
    // A disk size of 0 gives no disk line, even though 0 is below the 1000 minimum.
    system.setDiskSize(0);
    EXPECT_FALSE(mismatchLines(system, profile, codes).join(u'|').contains(u"Hard Disk"));
    // RAM equal to the 256 minimum and the exact adapter and video codes give no lines at all.
    SystemRecord fine;
    fine.setRamSize(256);
    fine.setNetworkCard(QStringLiteral("N2"));
    fine.setVideo(QStringLiteral("V1"));
    EXPECT_TRUE(mismatchLines(fine, profile, codes).isEmpty());
}

TEST(RequestedProfile, FoundWithoutRegardToCaseAndOnlyWithADate) {
    ProfileList list;
    // Handles and skeletons are parallel lists: handle 5 goes with Lab Clone, 6 with Wipe.
    for (const auto& [handle, name] : {std::pair{5, "Lab Clone"}, std::pair{6, "Wipe"}}) {
        ProfileSkeleton s;
        s.setProfileName(QString::fromLatin1(name));
        list.handles.push_back(handle);
        list.skeletons.push_back(s);
    }
    // Matching ignores case and a trailing space, but a mere prefix or an empty name finds
    // nothing.
    EXPECT_EQ(profileByName(list, QStringLiteral("lab CLONE")), 5);
    EXPECT_EQ(profileByName(list, QStringLiteral("Wipe ")), 6);
    EXPECT_EQ(profileByName(list, QStringLiteral("Lab")), std::nullopt);
    EXPECT_EQ(profileByName(list, QString()), std::nullopt);
    SystemRecord system;
    system.setRequestedProfileName(QStringLiteral("Wipe"));
    // With this date no requested name is returned; with the real date set below, the stored name
    // is.
    system.setRequestedProfileDate(QStringLiteral("00000000"));
    EXPECT_EQ(requestedProfileName(system), std::nullopt);
    system.setRequestedProfileDate(QStringLiteral("20261212"));
    EXPECT_EQ(requestedProfileName(system), QStringLiteral("Wipe"));
}

} // namespace
} // namespace kes
