/*
 * Tests the reader and writer that keep a SiteSettings record in an INI file: named keys in a Site
 * section, engine fields as hex in an EngineFields section, and text quoted with escapes. Round
 * trips compare whole byte images through firstDifference, using random records built so that text
 * fields hold only what a file can keep. Other tests check three paths: missing keys take their
 * defaults, a damaged file leaves the record exactly as it was, and a failed write leaves nothing
 * behind. Files are made owner-only, and lines put there by writeEngineSetting or by hand survive
 * a rewrite of the record.
 */
#include "localengine/store/settingsfile.h"

#include "engine/engine.h"
#include "platform/ini.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cstddef>

namespace kes {
namespace {

using test::contentOf;
using test::modeOf;
using test::writeFile;

struct TextField {
    const char* name;
    qsizetype offset;
    qsizetype width;
};

// clang-format off
using Layout = SiteSettingsLayout;
// offsetof and sizeof take each field's place from the layout itself, so the table follows the
// layout if it changes.
#define TEXT_FIELD(F) TextField{#F, qsizetype(offsetof(Layout, F)), qsizetype(sizeof(Layout::F))}

// These are the fields randomSettings has to normalise; every other byte of a random record must
// come back from the file unchanged.
const TextField kTextFields[] = {
    TEXT_FIELD(AdminPassword),    TEXT_FIELD(SystemNameBase),  TEXT_FIELD(ServerName),
    TEXT_FIELD(PromptContact),    TEXT_FIELD(PromptLocation),  TEXT_FIELD(PromptComments),
    TEXT_FIELD(EditorPath),       TEXT_FIELD(StellixUserId),   TEXT_FIELD(StellixPassword),
    TEXT_FIELD(ServerDirectoryB), TEXT_FIELD(DdeApplication),  TEXT_FIELD(DdeTopic),
    TEXT_FIELD(DdeItem),          TEXT_FIELD(ServerDirectoryA),
};

#undef TEXT_FIELD
// clang-format on

// A text field holding exactly these bytes: the text, then a NUL and spaces when shorter.
QByteArray textImage(const QByteArray& text, qsizetype width) {
    QByteArray image = text.left(width);
    // For example, "ab" at width 5 gives a, b, NUL and 5-2-1 = 2 spaces. A text of width bytes or
    // more is cut to width and gets no NUL.
    if (image.size() < width) image += '\0' + QByteArray(width - image.size() - 1, ' ');
    return image;
}

// A record of random bytes (padding zero). A text field keeps only what it stores, its text
// before the first NUL, so after that NUL come the spaces a written field has.
SiteSettings randomSettings(quint32 seed) {
    // A fixed seed makes a failing record repeat; the same seed always gives the same record.
    QRandomGenerator rng(seed);
    QByteArray image(SiteSettings::Size, '\0');
    for (auto& b : image)
        b = char(rng.bounded(256));
    for (const TextField& f : kTextFields) {
        const QByteArray field = image.mid(f.offset, f.width);
        // A field with no NUL keeps all its bytes as text; otherwise the bytes after the first NUL
        // become spaces, so "xy", NUL, junk becomes "xy", NUL, spaces.
        const qsizetype nul = field.indexOf('\0');
        image.replace(f.offset, f.width, textImage(nul < 0 ? field : field.left(nul), f.width));
    }
    return *SiteSettings::fromBytes(image);
}

// Offset of the first byte where the records differ, -1 when they are equal.
qsizetype firstDifference(const SiteSettings& a, const SiteSettings& b) {
    // Both images come from SiteSettings of the same size, so indexing y by x's length stays in
    // range.
    const QByteArray x = a.toBytes();
    const QByteArray y = b.toBytes();
    for (qsizetype i = 0; i < x.size(); ++i)
        if (x[i] != y[i]) return i;
    return -1;
}

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        path_ = tmp_.filePath(QStringLiteral("ZBCLIENT.INI"));
    }

    QTemporaryDir tmp_;
    QString path_;
};

TEST_F(SettingsFileTest, RandomRecordsSurviveAWriteAndARead) {
    for (quint32 seed = 1; seed <= 6; ++seed) {
        const SiteSettings written = randomSettings(seed);
        ASSERT_EQ(writeSettingsFile(path_, written), EngineCode::Ok) << seed;
        // The record read into starts as a different random record, so any field the reader
        // skipped shows up as a difference.
        SiteSettings read = randomSettings(seed + 100);
        ASSERT_EQ(readSettingsFile(path_, read), EngineCode::Ok) << seed;
        // The seed is printed so a failing record can be rebuilt.
        EXPECT_EQ(firstDifference(read, written), -1) << "seed " << seed;
    }
}

TEST_F(SettingsFileTest, AwkwardTextsSurviveExactly) {
    // The texts cover quotes, backslashes, line breaks, control bytes, INI syntax such as =, ; and
    // [ ], high bytes, text that only looks like an escape, and blanks alone.
    const QByteArray texts[] = {
        "",
        "  blanks at both ends  ",
        "key=value; not a comment",
        "\"quoted\"",
        "ends in a backslash\\",
        "\\\"\\\\\"",
        "line one\r\nline two\rthree\n",
        "\ttab\x01\x1f\x7f",
        "[Site]",
        "M\xFCller \x80 \x81\x8D\x8F\x90\x9D",
        "\\x41 is not an escape here",
        QByteArray(32, ' '),
        QByteArray(31, '=') + '"',
    };
    const qsizetype offset = offsetof(SiteSettingsLayout, AdminPassword);
    const qsizetype width = sizeof(SiteSettingsLayout::AdminPassword);
    for (const QByteArray& text : texts) {
        SiteSettings written = defaultSiteSettings();
        // The bytes go in raw through overwrite rather than a text setter, so they reach the file
        // exactly as listed.
        written.overwrite(offset, textImage(text, width));
        written.setPromptComments(QStringLiteral("after"));
        // Messages print the text as hex because several texts hold control bytes.
        ASSERT_EQ(writeSettingsFile(path_, written), EngineCode::Ok) << text.toHex().constData();
        SiteSettings read;
        ASSERT_EQ(readSettingsFile(path_, read), EngineCode::Ok) << text.toHex().constData();
        EXPECT_EQ(firstDifference(read, written), -1) << text.toHex().constData();
        // Setting PromptComments and reading it back shows the awkward text did not spill into
        // other keys.
        EXPECT_EQ(read.PromptComments(), QStringLiteral("after"));
    }
}

TEST_F(SettingsFileTest, FileHoldsNamedKeysAndEngineBytes) {
    SiteSettings s = defaultSiteSettings();
    s.setServerNameTyped(QStringLiteral("DEPOT"));
    s.setProcessingLimit(-12);
    s.setWakeBroadcastAddress({192, 168, 7, 255});
    s.setEngine35(1);
    s.setEngine54(0x12345678);
    s.setEngine05(QByteArrayView("\x00\xAB\xFF", 3));
    ASSERT_EQ(writeSettingsFile(path_, s), EngineCode::Ok);

    const IniFile ini(path_);
    // Absent keys read as "-", so a missing key differs from an empty value.
    const auto site = [&](const char* key) {
        return ini.readString(QStringLiteral("Site"), QLatin1String(key), QStringLiteral("-"));
    };
    const auto engine = [&](const char* key) {
        return ini.readString(QStringLiteral("EngineFields"), QLatin1String(key),
                              QStringLiteral("-"));
    };
    EXPECT_EQ(site("ProcessingLimit"), QStringLiteral("-12"));
    EXPECT_EQ(site("ProcessTimeout"), QStringLiteral("60"));
    EXPECT_EQ(site("WakeBroadcastAddress"), QStringLiteral("192.168.7.255"));
    EXPECT_EQ(site("SystemNameBase"), QStringLiteral("KST"));
    // Engine fields are kept out of the Site section.
    EXPECT_EQ(site("Engine35"), QStringLiteral("-"));
    // Engine fields are the hex of their bytes, low byte first: 1 in a two-byte field is 0100,
    // 0x12345678 is 78563412, and Engine05's three bytes are followed by zero bytes up to 26
    // digits.
    EXPECT_EQ(engine("Engine35"), QStringLiteral("0100"));
    EXPECT_EQ(engine("Engine54"), QStringLiteral("78563412"));
    EXPECT_EQ(engine("Engine05"), QStringLiteral("00ABFF00000000000000000000"));
    EXPECT_EQ(engine("Engine59").size(), 2 * 94);
    // The typed name DEPOT is stored with two leading backslashes, and each backslash is doubled
    // inside the quotes.
    EXPECT_TRUE(contentOf(path_).contains("\nServerName=\"\\\\\\\\DEPOT\"\n"));
}

TEST_F(SettingsFileTest, MissingFileGivesTheDefaults) {
    // Starting from a random record shows that every default was written, not left over.
    SiteSettings s = randomSettings(7);
    ASSERT_EQ(readSettingsFile(path_, s), EngineCode::Ok);
    EXPECT_EQ(firstDifference(s, defaultSiteSettings()), -1);
    // Reading a missing file does not create it.
    EXPECT_FALSE(QFile::exists(path_));

    EXPECT_EQ(s.SystemNameBase(), QStringLiteral("KST"));
    EXPECT_EQ(s.ProcessingLimit(), 10);
    EXPECT_EQ(s.PromptTimeout(), 5);
    EXPECT_EQ(s.ProcessTimeout(), 60);
    EXPECT_EQ(s.ScheduleDay(), 1);
    EXPECT_EQ(s.wakeBroadcastText(), QStringLiteral("0.0.0.0"));
    EXPECT_TRUE(s.AdminPassword().isEmpty());
    EXPECT_EQ(s.Engine01(), QByteArray(32, '\0'));
}

TEST_F(SettingsFileTest, KeysMissingFromTheFileKeepTheirDefaults) {
    // Section and key names match whatever their case, blanks around = are dropped, and CRLF line
    // ends and ; comments are accepted. ff7f is read low byte first as 0x7FFF.
    ASSERT_TRUE(writeFile(path_, "; by hand\r\n"
                                 "[site]\r\n"
                                 "processinglimit = 3\r\n"
                                 "SystemNameBase=PC\r\n"
                                 "[EngineFields]\r\n"
                                 "Engine35=ff7f\r\n"));
    // The random start shows that keys absent from an existing file are reset to their defaults,
    // not left as they were.
    SiteSettings s = randomSettings(8);
    ASSERT_EQ(readSettingsFile(path_, s), EngineCode::Ok);
    SiteSettings expected = defaultSiteSettings();
    expected.setProcessingLimit(3);
    expected.setSystemNameBase(QStringLiteral("PC"));
    expected.setEngine35(0x7FFF);
    EXPECT_EQ(firstDifference(s, expected), -1);
}

TEST_F(SettingsFileTest, DamagedFilesLeaveTheRecordAsItWas) {
    // Each case also carries one valid key, yet the record must stay untouched. So a file is
    // checked whole before any key is applied, and the valid ProcessingLimit=5 does not land when
    // a later line is bad.
    const QByteArray site = "[Site]\nProcessingLimit=5\n";
    const struct {
        const char* what;
        QByteArray content;
    } cases[] = {
        {"empty file", ""},
        {"no [Site] section", "[Other]\nProcessingLimit=5\n"},
        {"[Site] without a key of the record", "[Site]\nUnknown=1\n[EngineFields]\nEngine02=01\n"},
        {"binary", site + '\0' + "\x01\x02"},
        {"number with letters", site + "PromptTimeout=5s\n"},
        {"number that is a word", site + "PromptTimeout=five\n"},
        {"empty number", site + "ScheduleHour=\n"},
        {"number with a sign", site + "ScheduleHour=+3\n"},
        {"16-bit number too large", site + "ScheduleHour=32768\n"},
        {"8-bit number too large", site + "AutoAssign=256\n"},
        {"negative 8-bit number", site + "AutoAssign=-1\n"},
        {"32-bit number too large", site + "ProcessTimeout=2147483648\n"},
        {"address of three octets", site + "WakeBroadcastAddress=10.0.0\n"},
        {"address octet too large", site + "WakeBroadcastAddress=10.0.0.256\n"},
        {"hex field too short", site + "[EngineFields]\nEngine01=00\n"},
        {"hex field too long", site + "[EngineFields]\nEngine35=010000\n"},
        {"hex field not hex", site + "[EngineFields]\nEngine02=G1\n"},
        {"text longer than its field", site + "AdminPassword=\"" + QByteArray(33, 'p') + "\"\n"},
        {"text with an unknown escape", site + "EditorPath=\"C:\\tools\\q\"\n"},
        {"text with an escaped NUL", site + "AdminPassword=\"a\\x00b\"\n"},
        {"text with a short hex escape", site + "AdminPassword=\"a\\x4\"\n"},
        {"text with a lone backslash", site + "AdminPassword=\"a\\\"\n"},
        {"text with a bare quote", site + "AdminPassword=\"a\"b\"\n"},
    };
    const SiteSettings before = randomSettings(9);
    for (const auto& c : cases) {
        ASSERT_TRUE(writeFile(path_, c.content)) << c.what;
        SiteSettings s = before;
        EXPECT_EQ(readSettingsFile(path_, s), EngineCode::SettingsDamaged) << c.what;
        EXPECT_EQ(firstDifference(s, before), -1) << c.what;
    }

    // A file that cannot be read at all.
    ASSERT_TRUE(QFile::remove(path_));
    // A folder at the path cannot be read as a file.
    ASSERT_TRUE(QDir().mkdir(path_));
    SiteSettings s = before;
    EXPECT_EQ(readSettingsFile(path_, s), EngineCode::SettingsDamaged);
    EXPECT_EQ(firstDifference(s, before), -1);
}

TEST_F(SettingsFileTest, WriteFailures) {
    const SiteSettings s = defaultSiteSettings();
    // A missing parent folder is not created.
    EXPECT_EQ(writeSettingsFile(tmp_.filePath(QStringLiteral("missing/ZBCLIENT.INI")), s),
              EngineCode::SettingsNotSaved);
    ASSERT_TRUE(QDir().mkdir(path_));
    EXPECT_EQ(writeSettingsFile(path_, s), EngineCode::SettingsNotSaved);
    // writeEngineSetting reports failure as false rather than as an EngineCode.
    EXPECT_FALSE(writeEngineSetting(path_, QStringLiteral("ListenPort"), 4011));
    // Nothing is left behind in the folder.
    EXPECT_EQ(QDir(tmp_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("ZBCLIENT.INI")});
}

TEST_F(SettingsFileTest, FileIsOwnerOnly) {
    ASSERT_EQ(writeSettingsFile(path_, defaultSiteSettings()), EngineCode::Ok);
    // Mode 0600 holds even when the file already existed with wider permissions, as the 0644 set
    // below shows.
    EXPECT_EQ(modeOf(path_), 0600);

    ASSERT_TRUE(QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadGroup | QFileDevice::ReadOther));
    ASSERT_EQ(writeSettingsFile(path_, defaultSiteSettings()), EngineCode::Ok);
    EXPECT_EQ(modeOf(path_), 0600);

    const QString engineOnly = tmp_.filePath(QStringLiteral("engine.ini"));
    ASSERT_TRUE(writeEngineSetting(engineOnly, QStringLiteral("WakePort"), 9));
    EXPECT_EQ(modeOf(engineOnly), 0600);
    EXPECT_EQ(QDir(tmp_.path()).entryList(QDir::Files),
              (QStringList{QStringLiteral("engine.ini"), QStringLiteral("ZBCLIENT.INI")}));
}

TEST_F(SettingsFileTest, EngineSettingsAndOtherLinesOutliveARewrite) {
    // The passed default comes back when the file does not exist.
    EXPECT_EQ(readEngineSetting(path_, QStringLiteral("ListenPort"), 67), 67);
    ASSERT_TRUE(writeFile(path_, "; kept\n[Engine]\nListenPort=4011\n[Notes]\nby=hand\n"));
    ASSERT_EQ(writeSettingsFile(path_, randomSettings(10)), EngineCode::Ok);
    ASSERT_TRUE(writeEngineSetting(path_, QStringLiteral("WakePort"), 9));
    const SiteSettings second = randomSettings(11);
    ASSERT_EQ(writeSettingsFile(path_, second), EngineCode::Ok);

    // Key lookup ignores case here too.
    EXPECT_EQ(readEngineSetting(path_, QStringLiteral("listenport"), 67), 4011);
    EXPECT_EQ(readEngineSetting(path_, QStringLiteral("WakePort"), 0), 9);
    EXPECT_EQ(IniFile(path_).readString(QStringLiteral("Notes"), QStringLiteral("by"), {}),
              QStringLiteral("hand"));
    // Lines before the record stay first and in their order.
    EXPECT_TRUE(contentOf(path_).startsWith("; kept\n[Engine]\nListenPort=4011\n"));
    SiteSettings read;
    ASSERT_EQ(readSettingsFile(path_, read), EngineCode::Ok);
    // The second write replaced every field written by the first.
    EXPECT_EQ(firstDifference(read, second), -1);
}

} // namespace
} // namespace kes
