// The parsers and rules of the live side that need no network: DHCP requests,
// registration messages, the wake packet and its destination, schedules and eligibility.
#include "engine/tables.h"
#include "localengine/live/dhcp.h"
#include "localengine/live/processing.h"
#include "localengine/live/registration.h"
#include "localengine/live/scheduler.h"
#include "localengine/live/waker.h"
#include "localengine/store/settingsfile.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace kes {
namespace {

// Tests, with no network, the live side's checks on incoming data and its rules. DHCP datagrams
// and registration messages are built from a good form and then changed, and each one is passed to
// its parser, which must accept it or refuse it with the expected verdict. A fixed Wednesday 10:00
// "now" drives the schedule tests, which cover the first start, repeats and the choice between a
// system's own schedule and the site's. Record-based tests check which systems processing takes,
// what markLoaded clears, and which job steps follow from waking and the restart option.
const HardwareAddress kAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0xAA};

TEST(DhcpParse, TakesPxeDiscoverAndRequest) {
    // Both client message types that may start a boot must pass, and the parser reports back the
    // message type it found.
    for (std::uint8_t type : {DhcpType::Discover, DhcpType::Request}) {
        const DhcpParse p = parsePxeRequest(buildPxeRequest(kAddress, type, 0x1234));
        EXPECT_EQ(p.verdict, DhcpVerdict::Accepted);
        EXPECT_EQ(p.address, kAddress);
        EXPECT_EQ(p.messageType, type);
    }
}

// Each bad datagram is made from a good one by one change.
TEST(DhcpParse, RefusesMalformedDatagrams) {
    const QByteArray good = buildPxeRequest(kAddress);
    struct Case {
        const char* name;
        QByteArray datagram;
        DhcpVerdict verdict;
    };
    // Copies the good datagram and overwrites one byte, so each case differs from an accepted
    // request at exactly one offset.
    auto with = [&](qsizetype at, char value) {
        QByteArray d = good;
        d[at] = value;
        return d;
    };
    QByteArray notPxe = good;
    // Changes the last letter of the vendor class text and keeps its length, so the option lengths
    // still add up and only the class check can fail.
    notPxe.replace("PXEClient", "PXEClienX");
    QByteArray noEnd = good;
    // The built request ends with the end option, so removing its last byte leaves options that
    // just stop.
    noEnd.chop(1);
    // The first 240 bytes keep the fixed header and the four-byte cookie. After them, a vendor
    // class option claims 40 bytes of data but only nine follow.
    QByteArray runsPast = good.left(240);
    runsPast.append(char(60)).append(char(40)).append("PXEClient");
    QByteArray oversized = good;
    // The zero bytes are pad options inserted before the end option, so the options stay well
    // formed and only the total size is wrong.
    oversized.insert(good.size() - 1, QByteArray(kMaxDhcpDatagram, char(0)));
    // Offsets 0, 1 and 2 are the BOOTP op, hardware type and hardware address length. Offset
    // kDhcpFixedHeader + 6 falls on the message-type value only because the built request places
    // that option first after the cookie.
    const Case cases[] = {
        {"empty", QByteArray(), DhcpVerdict::Truncated},
        {"header only", good.left(kDhcpFixedHeader), DhcpVerdict::Truncated},
        {"cut in the cookie", good.left(kDhcpFixedHeader + 3), DhcpVerdict::Truncated},
        {"reply, not request", with(0, 2), DhcpVerdict::NotBootRequest},
        {"not Ethernet", with(1, 6), DhcpVerdict::NotBootRequest},
        {"hlen 16", with(2, 16), DhcpVerdict::NotBootRequest},
        {"wrong cookie", with(kDhcpFixedHeader + 3, 0x64), DhcpVerdict::BadCookie},
        {"offer", with(kDhcpFixedHeader + 6, 2), DhcpVerdict::WrongType},
        {"vendor class not PXEClient", notPxe, DhcpVerdict::NotPxeClient},
        {"no end option", noEnd, DhcpVerdict::BadOptions},
        {"option runs past the end", runsPast, DhcpVerdict::BadOptions},
        {"oversized", oversized, DhcpVerdict::Oversized},
    };
    // Each case names itself in the failure message, because the loop otherwise gives no hint of
    // which datagram failed.
    for (const Case& c : cases)
        EXPECT_EQ(parsePxeRequest(c.datagram).verdict, c.verdict) << c.name;
}

// The addresses no PC sends from are refused by the DHCP parser and in a registration.
TEST(HardwareAddressUse, OnlyAPcsOwnAddressIsTaken) {
    // The low bit of the first octet is the group bit, and any address that has it set is refused.
    // The locally administered bit (0x02) alone is accepted, and so is an all-ones address with
    // only the group bit clear.
    const struct {
        HardwareAddress address;
        bool pc;
    } cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0xAA}, true},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, true}, // locally administered, unicast
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, true},
        {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},  // all but the group bit set
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false}, // all zero
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false}, // broadcast
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, false}, // IPv4 multicast
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, false}, // IPv6 multicast
        {{0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}, false}, // bridge group address
        {{0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, false}, // group bit, locally administered
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, false}, // group bit alone
    };
    // Every address is checked on four paths that must agree: isPcAddress, the DHCP parser, a
    // registration built with toDatagram, and a hand-written registration using colon-separated
    // text.
    for (const auto& c : cases) {
        const QString text = hardwareAddressText(c.address);
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(isPcAddress(c.address), c.pc);
        const DhcpParse p = parsePxeRequest(buildPxeRequest(c.address));
        EXPECT_EQ(p.verdict, c.pc ? DhcpVerdict::Accepted : DhcpVerdict::NotAPc);
        Registration r;
        r.address = c.address;
        EXPECT_EQ(parseRegistration(r.toDatagram()).has_value(), c.pc);
        // Builds the colon form from the twelve-digit text, pair by pair. The ternary leaves out
        // the colon after the last pair (i == 10), giving 00:11:22:33:44:AA for kAddress.
        QByteArray withColons = R"({"type":"register","mac":")";
        for (int i = 0; i < 12; i += 2)
            withColons += text.mid(i, 2).toLatin1() + (i < 10 ? ":" : "");
        withColons += R"("})";
        EXPECT_EQ(parseRegistration(withColons).has_value(), c.pc) << withColons.constData();
    }
}

// Output is upper case, input may be lower case. Only exactly twelve hex digits parse: short,
// long, non-hex, colon-separated, space-padded and non-ASCII Latin-1 text all give an empty
// result.
TEST(HardwareAddressText, TwelveHexDigitsExactly) {
    EXPECT_EQ(hardwareAddressText(kAddress), QStringLiteral("0011223344AA"));
    EXPECT_EQ(parseHardwareAddress(QStringLiteral("0011223344aa")), kAddress);
    for (const char* bad : {"", "0011223344A", "0011223344AAB", "00112233445G", "00:11:22:33:44",
                            " 011223344AA", "0011223344A\xd9"})
        EXPECT_FALSE(parseHardwareAddress(QString::fromLatin1(bad))) << bad;
}

// Every member is set, so comparing the records filled from the original and from the parsed copy
// shows that no member is lost or altered by the round trip.
TEST(Registration, RoundTripsEveryMember) {
    Registration r;
    r.address = kAddress;
    r.serial = QStringLiteral("SN-77");
    r.model = QStringLiteral("Model 300");
    r.ramMB = 4096;
    r.diskMB = 512000;
    r.networkCard = QStringLiteral("8086100E");
    r.video = QStringLiteral("10DE0640");
    r.raid = true;
    r.biosLevel = QStringLiteral("2.10");
    r.ecLevel = QStringLiteral("1.05");
    r.contact = QStringLiteral("Ana");
    r.location = QStringLiteral("Room 4");
    r.comments = QStringLiteral("by the window");
    r.requestedProfile = QStringLiteral("Office");
    r.requestedProfileDate = QStringLiteral("20261212");
    const auto back = parseRegistration(r.toDatagram());
    ASSERT_TRUE(back);
    SystemRecord a, b;
    r.applyTo(a);
    back->applyTo(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.SerialNumber(), QStringLiteral("SN-77"));
    EXPECT_EQ(b.RamSize(), 4096);
    EXPECT_EQ(b.DiskSize(), 512000);
    // The bool member lands in the record as the integer 1.
    EXPECT_EQ(b.RaidDetected(), 1);
    EXPECT_EQ(b.RequestedProfileDate(), QStringLiteral("20261212"));
}

// Members missing from a message are left unset, so applyTo overwrites only the serial here and
// keeps the record's model and RAM size. The address is also accepted with colons.
TEST(Registration, MembersLeftOutKeepTheRecord) {
    SystemRecord r;
    r.setModel(QStringLiteral("Old"));
    r.setRamSize(512);
    const auto reg =
        parseRegistration(R"({"type":"register","mac":"00:11:22:33:44:AA","serial":"X"})");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->address, kAddress);
    reg->applyTo(r);
    EXPECT_EQ(r.SerialNumber(), QStringLiteral("X"));
    EXPECT_EQ(r.Model(), QStringLiteral("Old"));
    EXPECT_EQ(r.RamSize(), 512);
}

TEST(Registration, RefusesBadMessages) {
    // Refused, in order: empty and broken JSON, a non-object, a missing or wrong type, a missing,
    // short or non-string address, and wrong member types. Also refused are out-of-range RAM
    // (negative or 40000), a fractional disk size, a month 13 and a seven-digit date.
    const char* bad[] = {
        "",
        "{",
        "[1,2]",
        R"({"mac":"0011223344AA"})",
        R"({"type":"hello","mac":"0011223344AA"})",
        R"({"type":"register"})",
        R"({"type":"register","mac":"0011223344A"})",
        R"({"type":"register","mac":123})",
        R"({"type":"register","mac":"0011223344AA","serial":5})",
        R"({"type":"register","mac":"0011223344AA","ramMB":40000})",
        R"({"type":"register","mac":"0011223344AA","ramMB":-1})",
        R"({"type":"register","mac":"0011223344AA","diskMB":1.5})",
        R"({"type":"register","mac":"0011223344AA","raid":"yes"})",
        R"({"type":"register","mac":"0011223344AA","requestedProfileDate":"20261332"})",
        R"({"type":"register","mac":"0011223344AA","requestedProfileDate":"2026121"})",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parseRegistration(QByteArray(text))) << text;
    // The comments text alone is longer than kMaxRegistrationDatagram, so the message is refused
    // for its size even though its JSON is valid.
    QByteArray huge = R"({"type":"register","mac":"0011223344AA","comments":")";
    huge.append(QByteArray(kMaxRegistrationDatagram, 'x')).append("\"}");
    EXPECT_FALSE(parseRegistration(huge));
}

// A control character in any text member refuses the whole message; line breaks are
// allowed in the comments alone.
TEST(Registration, RefusesControlCharactersInTexts) {
    const char* members[] = {"serial",  "model",   "networkCard", "video",    "biosLevel",
                             "ecLevel", "contact", "location",    "comments", "requestedProfile"};
    // Tab and DEL are refused everywhere, comments included. Only LF and CR LF pass, and only in
    // comments.
    const struct {
        const char* what;
        QString text;
        bool inComments; // allowed in "comments"
    } controls[] = {
        {"NUL", QStringLiteral("ab") + QChar(u'\0') + QStringLiteral("cd"), false},
        {"SOH", QStringLiteral("ab\x01zz"), false},
        {"tab", QStringLiteral("ab\tcd"), false},
        {"escape", QStringLiteral("ab\x1b[2Jcd"), false},
        {"unit separator", QStringLiteral("ab\x1f"), false},
        {"DEL", QStringLiteral("ab\x7f"), false},
        {"line feed", QStringLiteral("first\nsecond"), true},
        {"CR LF", QStringLiteral("first\r\nsecond"), true},
    };
    for (const char* member : members) {
        for (const auto& c : controls) {
            SCOPED_TRACE(std::string(member) + ": " + c.what);
            QJsonObject o;
            o.insert(QLatin1String("type"), QLatin1String("register"));
            o.insert(QLatin1String("mac"), QLatin1String("0011223344AA"));
            o.insert(QLatin1String(member), c.text);
            // Each message is built with QJsonDocument, so the control character reaches the
            // parser escaped the way JSON requires.
            const auto parsed = parseRegistration(QJsonDocument(o).toJson(QJsonDocument::Compact));
            const bool allowed = c.inComments && QLatin1String(member) == QLatin1String("comments");
            ASSERT_EQ(parsed.has_value(), allowed);
            if (allowed) {
                ASSERT_TRUE(parsed->comments);
                // An accepted comment is kept exactly, CR LF included, with no line-break
                // normalisation.
                EXPECT_EQ(*parsed->comments, c.text);
            }
        }
        // The same member with printable text, Latin-1 letters included, is taken; the two
        // code-list members take only codes.
        const bool code = QLatin1String(member) == QLatin1String("networkCard") ||
                          QLatin1String(member) == QLatin1String("video");
        QJsonObject o;
        o.insert(QLatin1String("type"), QLatin1String("register"));
        o.insert(QLatin1String("mac"), QLatin1String("0011223344AA"));
        // Contains a Latin-1 letter, a tilde, spaces and digits. This is printable, but it is not
        // a hex code.
        o.insert(QLatin1String(member), QStringLiteral("Caf\u00e9 ~ 12"));
        EXPECT_EQ(bool(parseRegistration(QJsonDocument(o).toJson(QJsonDocument::Compact))), !code)
            << member;
        if (code) {
            // Lower-case hex is taken for the two code members, so they check the characters of a
            // code and not only their case.
            o.insert(QLatin1String(member), QStringLiteral("10de0640"));
            EXPECT_TRUE(parseRegistration(QJsonDocument(o).toJson(QJsonDocument::Compact)))
                << member;
        }
    }
}

TEST(Wake, DestinationPrefersTheSystemsSubnet) {
    struct Case {
        std::array<std::uint8_t, 4> subnet, site;
        const char* expected;
    };
    // An all-zero address counts as unset. The system's subnet broadcast is used first, then the
    // site's, and with neither the limited broadcast 255.255.255.255.
    const Case cases[] = {
        {{10, 1, 2, 255}, {192, 168, 0, 255}, "10.1.2.255"},
        {{0, 0, 0, 0}, {192, 168, 0, 255}, "192.168.0.255"},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, "255.255.255.255"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wakeTarget(c.subnet, c.site), QHostAddress(QLatin1String(c.expected)))
            << c.expected;
}

// ---- Schedules ------------------------------------------------------------------------

// Wednesday 9 December 2026, 10:00.
const QDateTime kNow(QDate(2026, 12, 9), QTime(10, 0));

// Fills Schedule in member order: kind of schedule, weekday flag, day, hour, minute.
Schedule at(std::uint8_t when, std::uint8_t onWeekday, int day, int hour, int minute) {
    return Schedule{when, onWeekday, day, hour, minute};
}

// The weekday cases show that days count from Sunday as 1, so Wednesday, kNow's day, is 4. With
// the weekday flag clear, the day is ignored and the time is daily.
TEST(Scheduler, FirstStartTable) {
    using namespace ScheduleWhen;
    struct Case {
        const char* name;
        Schedule schedule;
        QDateTime expected;
    };
    // As soon as possible ignores its day and time and starts at now. A set time equal to now
    // still counts as today; one minute earlier moves to the next day, and a passed weekday moves
    // a week on.
    const Case cases[] = {
        {"as soon as possible", at(Asap, 1, 6, 3, 0), kNow},
        {"set time later today", at(SetDayTime, 0, 1, 12, 30),
         QDateTime(QDate(2026, 12, 9), QTime(12, 30))},
        {"set time this very minute", at(SetDayTime, 0, 1, 10, 0), kNow},
        {"set time passed: tomorrow", at(SetDayTime, 0, 1, 9, 59),
         QDateTime(QDate(2026, 12, 10), QTime(9, 59))},
        {"weekday Friday", at(SetDayTime, 1, 6, 8, 0), QDateTime(QDate(2026, 12, 11), QTime(8, 0))},
        {"weekday today, later", at(SetDayTime, 1, 4, 11, 0),
         QDateTime(QDate(2026, 12, 9), QTime(11, 0))},
        {"weekday today, passed", at(SetDayTime, 1, 4, 9, 0),
         QDateTime(QDate(2026, 12, 16), QTime(9, 0))},
        {"weekday Sunday", at(SetDayTime, 1, 1, 7, 15),
         QDateTime(QDate(2026, 12, 13), QTime(7, 15))},
        {"weekday Saturday", at(SetDayTime, 1, 7, 23, 59),
         QDateTime(QDate(2026, 12, 12), QTime(23, 59))},
        {"repeat daily", at(Repeat, 0, 1, 9, 0), QDateTime(QDate(2026, 12, 10), QTime(9, 0))},
        {"repeat weekly", at(Repeat, 1, 1, 7, 0), QDateTime(QDate(2026, 12, 13), QTime(7, 0))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(firstStart(c.schedule, kNow), c.expected) << c.name;
}

TEST(Scheduler, RepeatsComeBackADayOrAWeekLater) {
    using namespace ScheduleWhen;
    // The slot after a repeat is found from its run. A daily 9:00 run that ended five minutes
    // later comes back at 9:00 the next day, and a weekly Sunday run comes back seven days on.
    const QDateTime ranAt(QDate(2026, 12, 10), QTime(9, 0));
    const QDateTime endedAt = ranAt.addSecs(300);
    EXPECT_EQ(nextRepeat(at(Repeat, 0, 1, 9, 0), ranAt, endedAt),
              QDateTime(QDate(2026, 12, 11), QTime(9, 0)));
    const QDateTime sunday(QDate(2026, 12, 13), QTime(7, 0));
    EXPECT_EQ(nextRepeat(at(Repeat, 1, 1, 7, 0), sunday, sunday.addSecs(30)),
              QDateTime(QDate(2026, 12, 20), QTime(7, 0)));
    // A run that took longer than the period starts again at the next slot after its end.
    EXPECT_EQ(nextRepeat(at(Repeat, 0, 1, 9, 0), ranAt, ranAt.addDays(1).addSecs(60)),
              QDateTime(QDate(2026, 12, 12), QTime(9, 0)));
    // Only repeating schedules have a next run. Set-time and as-soon-as-possible schedules give an
    // invalid QDateTime.
    EXPECT_FALSE(nextRepeat(at(SetDayTime, 0, 1, 9, 0), ranAt, endedAt).isValid());
    EXPECT_FALSE(nextRepeat(at(Asap, 0, 1, 9, 0), ranAt, endedAt).isValid());
}

TEST(Scheduler, SystemScheduleFollowsScheduleUse) {
    // The site is set to a daily 22:00 time. At kNow's 10:00 that has not passed, so the site
    // schedule starts today at 22:00.
    SiteSettings site = defaultSiteSettings();
    site.setScheduleAtDayTime(1);
    site.setScheduleOnDay(0);
    site.setScheduleHour(22);
    site.setScheduleMinute(0);
    const QDateTime siteStart(QDate(2026, 12, 9), QTime(22, 0));

    SystemRecord r;
    r.setScheduleWhen(ScheduleWhen::Repeat);
    r.setScheduleDay(0);
    r.setScheduleHour(11);
    r.setScheduleMinute(0);
    struct Case {
        std::uint8_t use;
        QDateTime expected;
        bool repeats;
    };
    // Default takes the site schedule. Once and Always both take the record's 11:00, but only
    // Always keeps its Repeat kind. With Once, s.repeats() is false even though the record says
    // Repeat.
    const Case cases[] = {
        {ScheduleUse::Default, siteStart, false},
        {ScheduleUse::Once, QDateTime(QDate(2026, 12, 9), QTime(11, 0)), false},
        {ScheduleUse::Always, QDateTime(QDate(2026, 12, 9), QTime(11, 0)), true},
    };
    for (const Case& c : cases) {
        r.setScheduleUse(c.use);
        const Schedule s = systemSchedule(r, site);
        EXPECT_EQ(firstStart(s, kNow), c.expected) << int(c.use);
        EXPECT_EQ(s.repeats(), c.repeats) << int(c.use);
    }

    // Once: after a successful run the system is back on the site's schedule.
    r.setScheduleUse(ScheduleUse::Once);
    // markLoaded ends a Once schedule by setting the use back to Default, so the next
    // systemSchedule call gives the site's 22:00 again.
    markLoaded(r, kNow);
    EXPECT_EQ(r.ScheduleUse(), ScheduleUse::Default);
    EXPECT_EQ(firstStart(systemSchedule(r, site), kNow), siteStart);
    // Always stays.
    r.setScheduleUse(ScheduleUse::Always);
    markLoaded(r, kNow);
    EXPECT_EQ(r.ScheduleUse(), ScheduleUse::Always);
}

// ---- Which systems processing takes ---------------------------------------------------

TEST(Eligibility, NeedsProcessingTable) {
    // Every case starts from a record with profile 3 and an update pending, which qualifies. Each
    // case then applies one change, so a false result points at that change alone.
    struct Case {
        const char* name;
        std::function<void(SystemRecord&)> change;
        bool expected;
    };
    const Case cases[] = {
        {"update pending", [](SystemRecord&) {}, true},
        {"unassigned", [](SystemRecord& r) { r.setProfileIndex(NoProfile); }, false},
        {"disabled", [](SystemRecord& r) { r.setDisabled(1); }, false},
        {"not under our control", [](SystemRecord& r) { r.setNotZORBControlled(1); }, false},
        {"not processed", [](SystemRecord& r) { r.setStatus(0); }, false},
        {"loaded", [](SystemRecord& r) { r.setStatus(SystemStatus::Loaded); }, false},
        {"loaded, marked only",
         [](SystemRecord& r) {
             r.setStatus(SystemStatus::Loaded);
             r.setChangeFlags(ChangeFlag::Mark);
         },
         false},
        {"loaded, profile changed",
         [](SystemRecord& r) {
             r.setStatus(SystemStatus::Loaded);
             r.setChangeFlags(ChangeFlag::AdapterOrProfile);
         },
         true},
        {"loaded, BIOS update",
         [](SystemRecord& r) {
             r.setStatus(SystemStatus::Loaded);
             r.setBiosUpdate(1);
         },
         true},
        {"loaded, diagnostics",
         [](SystemRecord& r) {
             r.setStatus(SystemStatus::Loaded);
             r.setRunDiagnostics(1);
         },
         true},
    };
    for (const Case& c : cases) {
        SystemRecord r;
        r.setProfileIndex(3);
        r.setStatus(SystemStatus::UpdatePending);
        c.change(r);
        EXPECT_EQ(needsProcessing(r), c.expected) << c.name;
    }
}

TEST(Eligibility, MarkLoadedClearsTheWork) {
    SystemRecord r;
    r.setProfileIndex(3);
    r.setStatus(SystemStatus::Loaded);
    // Sets several change flags and both firmware update bits, so the test can show which of them
    // markLoaded keeps.
    r.setChangeFlags(ChangeFlag::Mark | ChangeFlag::BiosUpdate | ChangeFlag::Name);
    r.setBiosUpdate(1);
    r.setEcUpdate(1);
    ASSERT_TRUE(needsProcessing(r));
    markLoaded(r, kNow);
    // The status stays Loaded, and the update time is recorded and marked valid.
    EXPECT_EQ(r.Status(), SystemStatus::Loaded);
    EXPECT_EQ(r.LastUpdateValid(), 1);
    EXPECT_EQ(r.LastUpdateTime(), kNow);
    // Every change flag but Mark is cleared, and the BIOS and EC update bits are reset, so
    // needsProcessing turns false.
    EXPECT_EQ(r.ChangeFlags(), ChangeFlag::Mark);
    EXPECT_EQ(r.BiosUpdate(), 0);
    EXPECT_EQ(r.EcUpdate(), 0);
    EXPECT_FALSE(needsProcessing(r));
}

TEST(JobSteps, FollowWakeAndForcedRestart) {
    using S = JobStep;
    // Waking puts Wake before the three fixed steps. A restart value of 1 adds Restart at the end,
    // 2 adds PowerOff, and 0 adds nothing.
    EXPECT_EQ(jobSteps(false, 0), (std::vector<S>{S::WaitForBoot, S::Transfer, S::ApplyProfile}));
    EXPECT_EQ(jobSteps(true, 1),
              (std::vector<S>{S::Wake, S::WaitForBoot, S::Transfer, S::ApplyProfile, S::Restart}));
    EXPECT_EQ(jobSteps(false, 2),
              (std::vector<S>{S::WaitForBoot, S::Transfer, S::ApplyProfile, S::PowerOff}));
}

} // namespace
} // namespace kes
