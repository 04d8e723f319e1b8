/*
 * Checks ErrorReporter against a scripted prompter. Each status number either brings up one titled
 * box with an exclamation icon and an Ok button, or shows nothing, and in every case here report
 * hands the number back unchanged. Some statuses are shown only once per reporter, with separate
 * once-flags for the management group and for the wake error. A separate function turns run-time
 * error numbers into text, with a numbered fallback.
 */
#include "console/errorreporter.h"
#include "support/gui/scriptedservices.h"

#include <gtest/gtest.h>

namespace kes {
namespace {

struct TableCase {
    std::int32_t code;
    const char* title;
    const char* text;
};

TEST(ErrorReporter, ShowsTheTableMessageWithTitleAndExclamationAndReturnsTheStatus) {
    // Statuses 8 and 10 share one text. Each case gets a new reporter, so 108 shows here although
    // it belongs to the once-only group tested below.
    const TableCase cases[] = {
        {1, "Kestrane - Database Error",
         "Could not find database file;  ZBCLIENT.DBS or ZBPROF.DBS."},
        {8, "Kestrane - Database Error",
         "Could not save or close database.  Server is not responding."},
        {10, "Kestrane - Database Error",
         "Could not save or close database.  Server is not responding."},
        {15, "Kestrane - INI File Error", "Could not save or close ZBCLIENT.INI."},
        {16, "Kestrane - Profile Details",
         "The Name is the same as that of an existing Profile.  It must be unique."},
        {18, "Kestrane - System Details",
         "The Address is the same as that of an existing System.  It must be unique."},
        {27, "Kestrane - Initialization Error",
         "Kestrane is not installed on the specified Server, or the network connection to that "
         "Server has failed or is unavailable.  If this computer is the Kestrane Server, then "
         "its network connection may have failed or is otherwise unavailable."},
        {30, "Kestrane - Database Export",
         "Error occurred while creating the database export file."},
        {108, "Kestrane - Stellix Error", "Unable to reboot or powerdown System."},
        {130, "Kestrane - Wake-On-LAN Error", "Unable to transmit Wake-On-LAN packet."},
        {1060, "Kestrane - Profile Details", "RemoteBoot is not installed on the Server."},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptedPrompter prompter;
        ErrorReporter reporter(prompter);
        prompter.expect(QString::fromLatin1(c.title), QString::fromLatin1(c.text), Prompter::Ok);
        EXPECT_EQ(reporter.report(c.code), c.code);
        ASSERT_EQ(prompter.shown().size(), 1u);
        EXPECT_EQ(prompter.shown()[0].icon, Prompter::Icon::Exclamation);
        EXPECT_EQ(prompter.shown()[0].buttons, Prompter::Buttons(Prompter::Ok));
    }
}

TEST(ErrorReporter, SuccessAndUnknownStatusesShowNothingAndComeBack) {
    ScriptedPrompter prompter;
    ErrorReporter reporter(prompter);
    // Neither zero nor any status outside the table brings up a box, and -1 comes back as -1.
    for (std::int32_t code : {0, 11, 12, 14, 31, 40, 100, 109, 131, 202, 1059, -1})
        EXPECT_EQ(reporter.report(code), code);
    EXPECT_TRUE(prompter.shown().empty());
}

TEST(ErrorReporter, ManagementErrorsAreShownOnceForTheWholeRun) {
    ScriptedPrompter prompter;
    ErrorReporter reporter(prompter);
    // One answer is queued for the single box expected.
    prompter.answer(Prompter::Ok);
    EXPECT_EQ(reporter.report(103), 103);
    // Once 103 has been shown, 101, 103, 108, 200 and 201 are all silent, because they share one
    // once-flag.
    for (std::int32_t code : {101, 103, 108, 200, 201})
        EXPECT_EQ(reporter.report(code), code);
    ASSERT_EQ(prompter.shown().size(), 1u);
    EXPECT_TRUE(prompter.shown()[0].text.contains(QStringLiteral("Cannot find System")));
    // The wake error has its own flag, untouched by the management one.
    prompter.answer(Prompter::Ok);
    reporter.report(130);
    reporter.report(130);
    EXPECT_EQ(prompter.shown().size(), 2u);
    // Other errors are shown every time.
    prompter.answer(Prompter::Ok);
    prompter.answer(Prompter::Ok);
    reporter.report(17);
    reporter.report(17);
    EXPECT_EQ(prompter.shown().size(), 4u);
}

TEST(ErrorReporter, WakeErrorFirstLeavesManagementErrorsShowable) {
    ScriptedPrompter prompter;
    ErrorReporter reporter(prompter);
    prompter.answer(Prompter::Ok);
    prompter.answer(Prompter::Ok);
    reporter.report(130);
    reporter.report(200);
    // Both flags end set and two boxes show, so the wake error did not use up the management flag.
    EXPECT_TRUE(reporter.wakeErrorShown());
    EXPECT_TRUE(reporter.managementErrorShown());
    EXPECT_EQ(prompter.shown().size(), 2u);
}

TEST(RunTimeErrorText, KnownNumbersAndTheFallback) {
    const std::pair<int, const char*> cases[] = {
        {7, "Out of memory"},
        {53, "Requested file was not found"},
        {55, "An attempt was made to open a file which was already open."},
        {70, "Permission to access a file or device was denied."},
        {71, "The disk drive is not ready.  Ensure that the diskette is correctly inserted in "
             "the drive."},
        {76, "Directory or file error occurred.  Path does not exist."},
        {5, "5: Run-time error occurred"},
        {72, "72: Run-time error occurred"},
    };
    // Numbers not in the table, such as 5 and 72, fall back to the number followed by a fixed
    // text.
    for (const auto& [number, text] : cases)
        EXPECT_EQ(runTimeErrorText(number), QString::fromLatin1(text)) << number;
}

} // namespace
} // namespace kes
